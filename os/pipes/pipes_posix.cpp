// The native stand-in: Unix-domain sockets for the channel, POSIX pipes for children, both as non-blocking
// descriptors that wait in poll() beside an eventfd, which Close and a cancelled context write to wake them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/syserr.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/security/security.hpp"

namespace pipes {

namespace {

using base::Context;
using handle::Fd;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr uint32_t kConsoleSession = 1;

// A pipe's writes never raise SIGPIPE: a closed reader is an error value, as on Windows.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

constexpr std::string_view kSocketFolder = "orv-pipes";

// $ORV_PIPE_DIR, else a folder of the sockets in the temporary folder, where the server makes it its own.
bool socketFolderGiven() {
  const char* dir = std::getenv("ORV_PIPE_DIR");
  return dir != nullptr && *dir != 0;
}

std::string socketPath(const std::string& name) {
  if (!name.starts_with(kPipePrefix)) return name;
  std::string base = socketFolderGiven() ? std::getenv("ORV_PIPE_DIR") : files::Join(files::TempDir(), kSocketFolder);
  return base + "/" + name.substr(kPipePrefix.size()) + ".sock";
}

base::Error sysError(const char* what) { return base::LastSystemError(what); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Wakes a poll() from another thread: Close, or the end of a context, writes to its eventfd.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof(one));
  }
  // Waits until fd is ready for `events` (true), or until woken or the context ends (false).
  bool Wait(const Context& ctx, int fd, short events) const {
    auto sub = ctx.OnCancel([this] { Wake(); });
    pollfd p[2] = {{fd, events, 0}, {fd_.get(), POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (p[1].revents != 0) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof(v));
      return false;
    }
    return true;
  }

 private:
  Fd fd_;
};

// A descriptor as a Stream: a connected socket (duplex) or one end of a POSIX pipe.
class FdStream : public Conn {
 public:
  enum class Kind { kSocketServer, kSocketClient, kPipeRead, kPipeWrite };
  FdStream(Fd fd, Kind kind, std::string name) : fd_(std::move(fd)), kind_(kind), name_(std::move(name)) {
    setNonBlocking(fd_.get());
    if (kind_ == Kind::kSocketServer || kind_ == Kind::kSocketClient) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        // The kernel took these when the client connected: whatever the client's process does later (hand the
        // socket on, end, run a set-uid program), they stay those of whoever connected.
        peerPid_ = static_cast<uint32_t>(cred.pid);
        peerUid_ = cred.uid;
        peerKnown_ = true;
      }
    }
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    if (kind_ == Kind::kPipeWrite) return base::Fail(base::SystemError("ReadFile", base::win::kAccessDenied));
    InFlight op(*this);
    while (true) {
      if (auto st = usable(ctx, op); !st) return base::Fail(st.error());
      ssize_t n = ::read(op.fd, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      // The peer has closed: Windows reads that as a broken pipe.
      if (n == 0)
        return base::Fail(base::SystemError("ReadFile", base::win::kBrokenPipe).Wrap(name_, base::errc::kEof));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (errno == ECONNRESET)
          return base::Fail(base::SystemError("ReadFile", base::win::kBrokenPipe).Wrap(name_, base::errc::kEof));
        return base::Fail(sysError("ReadFile").Wrap(name_));
      }
      readWake_.Wait(ctx, op.fd, POLLIN);
    }
  }

  Status Write(const Context& ctx, std::string_view data) override {
    if (kind_ == Kind::kPipeRead) return base::Fail(base::SystemError("WriteFile", base::win::kAccessDenied));
    InFlight op(*this);
    while (!data.empty()) {
      if (writeClosed_)
        return base::Fail(base::SystemError("WriteFile", base::win::kNoData).Wrap(name_, base::errc::kClosed));
      if (auto st = usable(ctx, op); !st) return st;
      ssize_t n =
          isSocket() ? ::send(op.fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(op.fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // A reader that has gone is the broken pipe of Windows (232 for a pipe whose other end closed).
        if (errno == EPIPE || errno == ECONNRESET) {
          return base::Fail(base::SystemError("WriteFile", base::win::kNoData).Wrap(name_, base::errc::kClosed));
        }
        return base::Fail(sysError("WriteFile").Wrap(name_));
      }
      writeWake_.Wait(ctx, op.fd, POLLOUT);
    }
    return base::Ok();
  }

  Status CloseWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    if (isSocket() && fd_) {
      ::shutdown(fd_.get(), SHUT_WR);
    } else if (kind_ == Kind::kPipeWrite) {
      closed_ = true;
      if (inflight_ == 0) fd_.Reset();  // the child reads the end of its input
    }
    return base::Ok();
  }

  // Wakes what waits and closes the descriptor once no operation uses it, so that the peer sees the end.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    readWake_.Wake();
    writeWake_.Wake();
    if (inflight_ == 0) fd_.Reset();
  }

  std::string LocalName() const override { return name_; }
  std::string RemoteName() const override { return name_; }

  Result<uint32_t> ClientProcessId() const override {
    if (kind_ == Kind::kSocketClient) return security::CurrentProcessId();
    return peer("GetNamedPipeClientProcessId");
  }
  Result<security::Token> ClientToken() const override {
    if (kind_ == Kind::kSocketClient) return security::CurrentToken();
    if (!isSocket() || !peerKnown_) {
      return base::Fail(base::SystemError("ImpersonateNamedPipeClient", base::win::kInvalidHandle));
    }
    return security::NativeToken(peerUid_);
  }
  Result<uint32_t> ServerProcessId() const override {
    if (kind_ == Kind::kSocketServer) return security::CurrentProcessId();
    return peer("GetNamedPipeServerProcessId");
  }
  Result<uint32_t> ServerSessionId() const override {
    if (!isSocket()) return base::Fail(base::SystemError("GetNamedPipeServerSessionId", base::win::kInvalidHandle));
    return kConsoleSession;
  }
  Result<std::string> OwnerSid() const override {
    if (!isSocket()) return base::Fail(base::SystemError("GetSecurityInfo", base::win::kInvalidHandle));
    // The listening end made the socket, so it owns the pipe.
    return security::NativeUserSid(kind_ == Kind::kSocketServer ? geteuid() : peerUid_);
  }

 private:
  // Holds the descriptor open for one operation, whatever Close does meanwhile.
  struct InFlight {
    explicit InFlight(FdStream& s) : s(s) {
      std::lock_guard lock(s.mu_);
      if (!s.closed_ && s.fd_) {
        fd = s.fd_.get();
        ++s.inflight_;
      }
    }
    ~InFlight() {
      if (fd < 0) return;
      std::lock_guard lock(s.mu_);
      if (--s.inflight_ == 0 && s.closed_) s.fd_.Reset();
    }
    FdStream& s;
    int fd = -1;
  };

  bool isSocket() const { return kind_ == Kind::kSocketServer || kind_ == Kind::kSocketClient; }
  Status usable(const Context& ctx, const InFlight& op) const {
    if (closed_ || op.fd < 0) return base::Fail(name_ + ": закрыт", base::errc::kClosed);
    if (ctx.Ended()) return ctx.Err();
    return base::Ok();
  }
  Result<uint32_t> peer(const char* what) const {
    if (!isSocket() || peerPid_ == 0) return base::Fail(base::SystemError(what, base::win::kInvalidHandle));
    return peerPid_;
  }

  std::mutex mu_;
  Fd fd_;
  int inflight_ = 0;
  Kind kind_;
  std::string name_;
  Waker readWake_, writeWake_;
  std::atomic<bool> closed_{false}, writeClosed_{false};
  uint32_t peerPid_ = 0;
  uid_t peerUid_ = 0;
  bool peerKnown_ = false;
};

// Whether the SDDL text lets anyone beyond SYSTEM and Administrators in: then the socket is open to all local users.
bool opensToOthers(const std::string& sddl) {
  for (const char* sid : {";IU)", ";WD)", ";AU)", ";BU)", ";S-1-5-4)", ";S-1-1-0)"}) {
    if (sddl.find(sid) != std::string::npos) return true;
  }
  return false;
}

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return base::Fail(base::SystemError("CreateNamedPipe", base::win::kFilenameTooLong));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class SocketListener : public Listener {
 public:
  SocketListener(Fd fd, Fd lock, std::string name, std::string path)
      : fd_(std::move(fd)), lock_(std::move(lock)), name_(std::move(name)), path_(std::move(path)) {
    setNonBlocking(fd_.get());
  }
  ~SocketListener() override {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
  }

  Result<ConnPtr> Accept(const Context& ctx) override {
    while (true) {
      if (closed_) return base::Fail(name_ + ": закрыт", base::errc::kClosed);
      if (ctx.Ended()) return base::Fail(ctx.Err().error());
      int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return ConnPtr(new FdStream(Fd(fd), FdStream::Kind::kSocketServer, name_));
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        return base::Fail(sysError("ConnectNamedPipe").Wrap(name_));
      wake_.Wait(ctx, fd_.get(), POLLIN);
    }
  }
  void Close() override {
    closed_ = true;
    wake_.Wake();
  }
  std::string Name() const override { return name_; }

 private:
  Fd fd_, lock_;
  std::string name_, path_;
  Waker wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options) {
  ignoreSigpipe();
  // The socket and its lock lie in a folder that only the server's user may write to: nobody else can hold the lock
  // first or put a socket of their own in the socket's place.
  if (options.name.starts_with(kPipePrefix) && !socketFolderGiven()) {
    if (auto own = files::OwnTempFolder(kSocketFolder, 0755); !own) {
      return base::Fail(base::SystemError("CreateNamedPipe", base::win::kAccessDenied).Wrap(options.name));
    }
  }
  auto path = socketPath(options.name);
  auto addr = address(path);
  if (!addr) return base::Fail(addr.error());
  // The name is held by a lock beside the socket for as long as the listener lives; a socket file without its
  // lock was left by a server that died and is replaced.
  Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return base::Fail(sysError("CreateNamedPipe").Wrap(options.name));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(base::SystemError("CreateNamedPipe", base::win::kAccessDenied).Wrap(options.name));
  }
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(sysError("CreateNamedPipe"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(sysError("CreateNamedPipe").Wrap(options.name));
  }
  ::chmod(path.c_str(), opensToOthers(options.sddl) ? 0666 : 0600);
  if (::listen(fd.get(), 64) != 0) return base::Fail(sysError("CreateNamedPipe").Wrap(options.name));
  return std::unique_ptr<Listener>(new SocketListener(std::move(fd), std::move(lock), options.name, path));
}

Result<ConnPtr> Dial(const Context& ctx, const std::string& name) {
  while (true) {
    if (ctx.Ended()) return base::Fail(ctx.Err().error().Wrap(name));
    auto conn = OpenOnce(name, 0);
    if (conn || conn.error().SystemCode() != base::win::kPipeBusy) return conn;
    if (auto st = ctx.Sleep(std::chrono::milliseconds(20)); !st) return base::Fail(st.error().Wrap(name));
  }
}

Result<ConnPtr> OpenOnce(const std::string& name, uint32_t /*access*/) {
  ignoreSigpipe();
  auto addr = address(socketPath(name));
  if (!addr) return base::Fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(sysError("CreateFile"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
    return ConnPtr(new FdStream(std::move(fd), FdStream::Kind::kSocketClient, name));
  }
  // No server, or a socket left by a dead one: the pipe does not exist. A full backlog: all instances are busy.
  if (errno == ENOENT || errno == ECONNREFUSED) {
    return base::Fail(base::SystemError("CreateFile", base::win::kFileNotFound).Wrap(name));
  }
  if (errno == EAGAIN) return base::Fail(base::SystemError("CreateFile", base::win::kPipeBusy).Wrap(name));
  return base::Fail(sysError("CreateFile").Wrap(name));
}

Result<ChildPipe> ForChild(ChildSide side) {
  ignoreSigpipe();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(sysError("CreatePipe"));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  ChildPipe p;
  if (side == ChildSide::kReads) {
    p.parent = std::make_unique<FdStream>(std::move(writeEnd), FdStream::Kind::kPipeWrite, "stdin");
    p.childFd = std::move(readEnd);
  } else {
    p.parent = std::make_unique<FdStream>(std::move(readEnd), FdStream::Kind::kPipeRead, "output");
    p.childFd = std::move(writeEnd);
  }
  return p;
}

}  // namespace pipes
