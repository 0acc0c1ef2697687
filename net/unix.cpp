// Unix-domain stream sockets over the system's calls: the stream, the listener, dialing and the listen probe.
#include "net/unix.hpp"

#include <atomic>
#include <optional>

#include "base/syserr.hpp"
#include "net/unix_sys.hpp"

namespace net {
namespace {

using unixsys::Handle;
using unixsys::kInvalid;

// Reads the last error at the moment it runs, so it has to follow the failed call directly; a
// close in between may replace the code.
base::Error callError(const std::string& call) { return base::SystemError(call, unixsys::LastError()); }

// Both addressOf versions cut an overlong path without a word, so this check must come before
// connect or bind, or the socket would end up at a shortened name. A path of 107 bytes passes, one
// of 108 is refused, and so is an empty one.
base::Status checkPath(const std::string& path) {
  if (path.empty() || path.size() > unixsys::kMaxPath) return base::Fail("unix: путь сокета слишком длинный");
  return base::Ok();
}

// One connection; a cancelled context or Close shuts the socket down, which wakes a blocked call.
class UnixStream : public base::Stream {
 public:
  explicit UnixStream(Handle h) : h_(h) {}
  ~UnixStream() override { unixsys::Close(h_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto sub = ctx.OnCancel([this] { unixsys::Shutdown(h_); });
    long n = unixsys::Recv(h_, buffer);
    // The context is asked before the result is judged: the shutdown made by a cancel can look
    // like an ordinary end of stream (0 bytes), and the caller must hear of the cancel instead.
    if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
    if (n < 0) return base::Fail(callError("recv"));
    if (n == 0) return base::Fail("unix: end of stream", base::errc::kEof);
    return static_cast<size_t>(n);
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto sub = ctx.OnCancel([this] { unixsys::Shutdown(h_); });
    // One send may take only a part: if 4 of 10 bytes go out, the other 6 go round again. Empty
    // data makes no call.
    while (!data.empty()) {
      long n = unixsys::Send(h_, data);
      if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
      if (n < 0) return base::Fail(callError("send"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status CloseWrite() override {
    unixsys::ShutdownWrite(h_);
    return base::Ok();
  }
  // The descriptor stays taken until the destructor, so a Read still blocked in another thread
  // cannot end up on a reused number.
  void Close() override { unixsys::Shutdown(h_); }
  std::string LocalName() const override { return "unix"; }
  std::string RemoteName() const override { return "unix"; }

 private:
  Handle h_;
};

class Listener : public UnixListener {
 public:
  explicit Listener(Handle h) : h_(h) {}
  ~Listener() override {
    // Swapping in kInvalid lets only one of Close and the destructor obtain the handle, so it is
    // closed once.
    if (Handle h = h_.exchange(kInvalid); h != kInvalid) unixsys::Close(h);
  }

  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override {
    auto sub = ctx.OnCancel([this] { Close(); });
    Handle h = h_.load();
    Handle accepted = h == kInvalid ? kInvalid : unixsys::Accept(h);
    if (auto ended = ctx.Err(); !ended) {
      // A connection that arrived together with the cancel has no owner yet and would leak.
      if (accepted != kInvalid) unixsys::Close(accepted);
      return base::Fail(ended.error());
    }
    if (accepted == kInvalid) return base::Fail(callError("accept"));
    return base::StreamPtr(std::make_unique<UnixStream>(accepted));
  }

  // Where only closing wakes an accept, the socket is closed now; elsewhere it is shut down and closed with the
  // listener, so that a call still inside accept never meets a reused descriptor.
  void Close() override {
    if (unixsys::AcceptWakesOnlyOnClose()) {
      if (Handle h = h_.exchange(kInvalid); h != kInvalid) unixsys::Close(h);
    } else if (Handle h = h_.load(); h != kInvalid) {
      unixsys::Shutdown(h);
    }
  }

 private:
  std::atomic<Handle> h_;
};

}  // namespace

base::Result<base::StreamPtr> DialUnix(const base::Context& ctx, const std::string& path) {
  if (auto ok = checkPath(path); !ok) return base::Fail(ok.error());
  auto h = unixsys::Open();
  if (!h) return base::Fail(h.error());
  auto sub = ctx.OnCancel([h = *h] { unixsys::Shutdown(h); });
  bool connected = unixsys::Connect(*h, path);
  std::optional<base::Error> failure;
  if (!connected) failure = callError("connect " + path);  // before any other call replaces the code
  // A cancel makes connect fail through the shutdown, so the context's error replaces connect's.
  // It also turns down a connection that was made just as the context ended.
  if (auto ended = ctx.Err(); !ended) failure = ended.error();
  if (failure) {
    unixsys::Close(*h);
    return base::Fail(*failure);
  }
  return base::StreamPtr(std::make_unique<UnixStream>(*h));
}

base::Result<std::unique_ptr<UnixListener>> ListenUnix(const std::string& path, int backlog) {
  if (auto ok = checkPath(path); !ok) return base::Fail(ok.error());
  auto h = unixsys::Open();
  if (!h) return base::Fail(h.error());
  if (!unixsys::Bind(*h, path)) {
    // Taken before Close, which may overwrite the last error. The path is not unlinked here: when
    // bind fails, a file at that path is not this socket's.
    auto err = callError("bind");
    unixsys::Close(*h);
    return base::Fail(err);
  }
  if (!unixsys::Listen(*h, backlog)) {
    auto err = callError("listen");
    unixsys::Close(*h);
    unixsys::Unlink(path);  // the file that bind made
    return base::Fail(err);
  }
  return std::unique_ptr<UnixListener>(std::make_unique<Listener>(*h));
}

base::Status ProbeUnixListen(const std::string& path) {
  auto listener = ListenUnix(path, 1);
  if (!listener) return base::Wrap("listen unix " + path, listener.error());
  // Destroying the listener closes the socket but leaves its file behind, hence the separate
  // Unlink.
  listener->reset();
  unixsys::Unlink(path);
  return base::Ok();
}

}  // namespace net
