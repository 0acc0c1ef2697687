// Named pipes on Windows: overlapped handles whose waits end when the context does (CancelIoEx), the server's
// instances, the client's connect, and the pipes of child processes.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/handle/handle.hpp"
#include "os/pipes/pipes.hpp"
#include "os/security/security.hpp"

namespace pipes {

namespace {

using base::Context;
using handle::Handle;

constexpr DWORD kDialSlice = 100;  // ms: WaitNamedPipe cannot be cancelled, so it waits in short slices

using LocalDescriptor = handle::LocalPtr;

// One overlapped operation at a time on one direction of a handle. The wait ends when the operation completes, or
// is cancelled by the context or by Close (both through CancelIoEx); the OVERLAPPED outlives every cancel.
class Overlapped {
 public:
  Overlapped() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // Runs start(h, &ov) and waits for it; the number of bytes, or the system code of the failure. Close cancels
  // every operation on the handle; the context cancels this one.
  template <typename Start>
  std::pair<DWORD, DWORD> Run(const Context& ctx, HANDLE h, Start start) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    if (!start(h, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return {0, err};
    }
    DWORD n = 0;
    BOOL ok;
    {
      auto sub = ctx.OnCancel([h, &ov] { CancelIoEx(h, &ov); });
      ok = GetOverlappedResult(h, &ov, &n, TRUE);
    }
    return {n, ok ? 0 : GetLastError()};
  }

 private:
  Handle event_;
};

class HandleStream : public Conn {
 public:
  enum class Kind { kServer, kClient, kChildInput, kChildOutput };
  HandleStream(Handle h, Kind kind, std::string name) : h_(std::move(h)), kind_(kind), name_(std::move(name)) {}

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 20));
    auto [n, err] =
        run(ctx, read_, [&](HANDLE h, OVERLAPPED* ov) { return ReadFile(h, buffer.data(), want, nullptr, ov); });
    if (err == 0 && n > 0) return static_cast<size_t>(n);
    // A read cancelled by its context can complete empty rather than aborted (seen under Wine): that is the
    // context's end, not the peer's.
    if (err == 0 && ctx.Ended()) return base::Fail(failure(ctx, "ReadFile", ERROR_OPERATION_ABORTED));
    if (err == 0 || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) {
      return base::Fail(base::SystemError("ReadFile", err == 0 ? ERROR_HANDLE_EOF : err).Wrap(name_, base::errc::kEof));
    }
    return base::Fail(failure(ctx, "ReadFile", err));
  }

  Status Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      if (writeClosed_) {
        return base::Fail(base::SystemError("WriteFile", ERROR_NO_DATA).Wrap(name_, base::errc::kClosed));
      }
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      auto [n, err] =
          run(ctx, write_, [&](HANDLE h, OVERLAPPED* ov) { return WriteFile(h, data.data(), want, nullptr, ov); });
      if (err != 0) return base::Fail(failure(ctx, "WriteFile", err));
      data.remove_prefix(n);
    }
    return base::Ok();
  }

  Status CloseWrite() override {
    writeClosed_ = true;
    if (kind_ == Kind::kChildInput) {
      std::lock_guard lock(mu_);
      closed_ = true;
      h_.Reset();  // the child reads the end of its input
    }
    return base::Ok();
  }

  // Cancels what is pending and closes the handle once no operation uses it. It is closed without
  // DisconnectNamedPipe, which would throw away what the client has not read yet: the last answer reaches it.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (h_) CancelIoEx(h_.get(), nullptr);
    if (inflight_ == 0) h_.Reset();
  }

  std::string LocalName() const override { return name_; }
  std::string RemoteName() const override { return name_; }

  Result<uint32_t> ClientProcessId() const override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(h_.get(), &pid))
      return base::Fail(base::LastSystemError("GetNamedPipeClientProcessId"));
    return static_cast<uint32_t>(pid);
  }
  Result<security::Token> ClientToken() const override {
    // The impersonation is this thread's alone and ends before anything else runs on it; a thread that could not
    // stop impersonating would go on as the caller, so that ends the process.
    if (!ImpersonateNamedPipeClient(h_.get())) return base::Fail(base::LastSystemError("ImpersonateNamedPipeClient"));
    HANDLE raw = nullptr;
    // As ourselves: an identification-level token cannot open objects, its own thread's token included.
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    DWORD err = GetLastError();
    if (!RevertToSelf()) std::abort();
    if (!opened) return base::Fail(base::SystemError("OpenThreadToken", err));
    Handle token(raw);
    return security::ReadToken(token.get());
  }
  Result<uint32_t> ServerProcessId() const override {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(h_.get(), &pid))
      return base::Fail(base::LastSystemError("GetNamedPipeServerProcessId"));
    return static_cast<uint32_t>(pid);
  }
  Result<uint32_t> ServerSessionId() const override {
    ULONG session = 0;
    if (!GetNamedPipeServerSessionId(h_.get(), &session)) {
      return base::Fail(base::LastSystemError("GetNamedPipeServerSessionId"));
    }
    return static_cast<uint32_t>(session);
  }
  Result<std::string> OwnerSid() const override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD rc = GetSecurityInfo(h_.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, &raw);
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("GetSecurityInfo", rc));
    LocalDescriptor sd(raw);
    return security::SidText(owner);
  }

 private:
  // Starts one operation and waits for it; the number of bytes, or the system code of the failure. The handle stays
  // open while any operation runs on it, whatever Close does meanwhile.
  template <typename Start>
  std::pair<DWORD, DWORD> run(const Context& ctx, Overlapped& op, Start start) {
    HANDLE h;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !h_) return {0, ERROR_OPERATION_ABORTED};
      h = h_.get();
      ++inflight_;
    }
    auto result = op.Run(ctx, h, start);
    std::lock_guard lock(mu_);
    if (--inflight_ == 0 && closed_) h_.Reset();
    return result;
  }

  base::Error failure(const Context& ctx, const char* what, DWORD err) const {
    if (err == ERROR_OPERATION_ABORTED) {
      if (closed_) return base::SystemError(what, err).Wrap(name_ + ": закрыт", base::errc::kClosed);
      if (ctx.Ended()) return ctx.Err().error().Wrap(name_);
    }
    return base::SystemError(what, err).Wrap(name_);
  }

  std::mutex mu_;
  Handle h_;
  int inflight_ = 0;
  Kind kind_;
  std::string name_;
  Overlapped read_, write_;
  std::atomic<bool> closed_{false}, writeClosed_{false};
};

Result<LocalDescriptor> descriptorOf(const std::string& sddl) {
  if (sddl.empty()) return LocalDescriptor();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::LastSystemError("SDDL"));
  }
  return LocalDescriptor(sd);
}

class PipeListener : public Listener {
 public:
  PipeListener(std::string name, LocalDescriptor sd, DWORD buffer)
      : name_(std::move(name)), wide_(base::Wide(name_)), sd_(std::move(sd)), buffer_(buffer) {}

  Status Open() {
    auto first = instance(true);
    if (!first) return base::Fail(first.error());
    pending_ = std::move(*first);
    return base::Ok();
  }

  Result<ConnPtr> Accept(const Context& ctx) override {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::Fail(name_ + ": закрыт", base::errc::kClosed);
        if (!pending_) {
          auto next = instance(false);
          if (!next) return base::Fail(next.error());
          pending_ = std::move(*next);
        }
      }
      HANDLE h = pending_.get();
      // Under the lock that Close takes: Close either cancels this connect or comes before it and is seen here.
      auto [n, err] = connect_.Run(ctx, h, [this](HANDLE pipe, OVERLAPPED* ov) {
        std::lock_guard lock(mu_);
        if (closed_) {
          SetLastError(ERROR_OPERATION_ABORTED);
          return FALSE;
        }
        return ConnectNamedPipe(pipe, ov);
      });
      (void)n;
      if ((err == 0 || err == ERROR_PIPE_CONNECTED) && ctx.Ended()) {
        // The caller gave up (and Wine can report a cancelled connect as done): whoever came is let go, and the
        // instance waits for the next Accept.
        DisconnectNamedPipe(h);
        return base::Fail(ctx.Err().error().Wrap(name_));
      }
      if (err == 0 || err == ERROR_PIPE_CONNECTED) {
        std::lock_guard lock(mu_);
        ConnPtr conn(new HandleStream(std::move(pending_), HandleStream::Kind::kServer, name_));
        // The next instance is made at once, so that the name is never free for another process to take between
        // two accepts; if that fails, the next Accept tries again.
        if (auto next = instance(false)) {
          pending_ = std::move(*next);
        } else {
          base::LogWarn("канал: следующий экземпляр не создан", {{"pipe", name_}, {"err", next.error().Message()}});
        }
        return conn;
      }
      if (err == ERROR_NO_DATA) {  // the client came and went before we saw it
        DisconnectNamedPipe(h);
        continue;
      }
      if (err == ERROR_OPERATION_ABORTED) {
        if (closed_) return base::Fail(name_ + ": закрыт", base::errc::kClosed);
        if (ctx.Ended()) return base::Fail(ctx.Err().error().Wrap(name_));
      }
      return base::Fail(base::SystemError("ConnectNamedPipe", err).Wrap(name_));
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (pending_) CancelIoEx(pending_.get(), nullptr);
  }

  std::string Name() const override { return name_; }

 private:
  Result<Handle> instance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd_.get(), FALSE};
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = CreateNamedPipeW(wide_.c_str(), mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, buffer_, buffer_, 0, sd_ ? &sa : nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(base::LastSystemError("CreateNamedPipeW").Wrap(name_));
    return Handle(h);
  }

  std::string name_;
  std::wstring wide_;
  LocalDescriptor sd_;
  DWORD buffer_;
  std::mutex mu_;
  Handle pending_;
  Overlapped connect_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options) {
  auto sd = descriptorOf(options.sddl);
  if (!sd) return base::Fail(sd.error().Wrap(options.name));
  auto listener = std::make_unique<PipeListener>(options.name, std::move(*sd), options.bufferSize);
  if (auto st = listener->Open(); !st) return base::Fail(st.error());
  return std::unique_ptr<Listener>(std::move(listener));
}

Result<ConnPtr> Dial(const Context& ctx, const std::string& name) {
  auto wide = base::Wide(name);
  while (true) {
    if (ctx.Ended()) return base::Fail(ctx.Err().error().Wrap(name));
    // Identification level only: the server may learn who we are, not act as us.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_BYTE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      return ConnPtr(new HandleStream(Handle(h), HandleStream::Kind::kClient, name));
    }
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::Fail(base::SystemError("CreateFileW", err).Wrap(name));
    DWORD slice = kDialSlice;
    if (auto left = ctx.Remaining()) {
      slice = static_cast<DWORD>(
          std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1, kDialSlice));
    }
    WaitNamedPipeW(wide.c_str(), slice);
  }
}

Result<ConnPtr> OpenOnce(const std::string& name, uint32_t access) {
  HANDLE h = CreateFileW(base::Wide(name).c_str(), access, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::LastSystemError("CreateFileW").Wrap(name));
  return ConnPtr(new HandleStream(Handle(h), HandleStream::Kind::kClient, name));
}

Result<ChildPipe> ForChild(ChildSide side) {
  // An anonymous pipe cannot be overlapped, so the parent's end is a named pipe of our own with a unique name; the
  // child's end is an ordinary synchronous handle, inheritable for the explicit handle list of CreateProcess. The
  // pipe has one instance and our own end connects to it at once: anyone who came first makes the start fail, and
  // never receives what we write.
  static std::atomic<uint64_t> counter{0};
  std::wstring name = L"\\\\.\\pipe\\orv-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  bool childReads = side == ChildSide::kReads;
  DWORD access =
      (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle parent(CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 65536, 65536, 0, nullptr));
  if (!parent) return base::Fail(base::LastSystemError("CreateNamedPipeW"));
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Handle child(CreateFileW(name.c_str(),
                           childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                           &inherit, OPEN_EXISTING, 0, nullptr));
  if (!child) return base::Fail(base::LastSystemError("CreateFileW"));
  ChildPipe p;
  p.parent = std::make_unique<HandleStream>(
      std::move(parent), childReads ? HandleStream::Kind::kChildInput : HandleStream::Kind::kChildOutput,
      childReads ? "stdin" : "output");
  p.childHandle = std::move(child);
  return p;
}

}  // namespace pipes
