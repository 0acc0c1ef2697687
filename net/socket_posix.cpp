// Sockets of the native stand-in: non-blocking descriptors, poll() with an eventfd for Close and one for the waiting
// call's context, so that either wakes a blocked call at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/syserr.hpp"
#include "base/text/number.hpp"
#include "net/sockaddr_sys.hpp"
#include "net/socket_sys.hpp"

namespace net::sys {
namespace {

base::Error socketError(const char* what, int err) { return base::SystemError(what, base::SocketErrno(err)); }

// An eventfd that wakes poll() once written; shared with the context's cancel callback, which may outlive the call.
struct EventFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
  void Fire() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

socklen_t toSockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  return sys::ToSockaddr(ep, ss, [](const std::string& zone) {
    unsigned index = ::if_nametoindex(zone.c_str());
    return index != 0 ? index : text::ParseUint<unsigned>(zone).value_or(0);
  });
}

class PosixSocket final : public Socket {
 public:
  PosixSocket(int fd, Family family, bool datagram) : fd_(fd), family_(family), datagram_(datagram) {}
  ~PosixSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Family family() const override { return family_; }
  bool datagram() const override { return datagram_; }

  base::Status BindToInterface(uint32_t index) override {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return base::Fail(socketError("if_indextoname", errno));
    if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
      return base::Fail(socketError("SO_BINDTODEVICE", errno));
    return base::Ok();
  }

  base::Status SetKeepAlive(std::chrono::seconds idle) override {
    int one = 1, secs = static_cast<int>(idle.count());
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
      return base::Fail(socketError("SO_KEEPALIVE", errno));
    return base::Ok();
  }

  base::Status Bind(const Endpoint& local) override {
    sockaddr_storage ss;
    socklen_t len = toSockaddr(local, ss);
    // Windows binds a TCP port whose closed connections still wait out their time; Linux does so only with this
    // option, which for TCP never lets two live sockets share a port.
    if (!datagram_) {
      int one = 1;
      static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(socketError("bind", errno));
    return base::Ok();
  }

  base::Status Listen(int backlog) override {
    if (::listen(fd_, backlog) != 0) return base::Fail(socketError("listen", errno));
    return base::Ok();
  }

  base::Status Connect(const base::Context& ctx, const Endpoint& remote) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    sockaddr_storage ss;
    socklen_t len = toSockaddr(remote, ss);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return base::Ok();
    if (errno != EINPROGRESS && errno != EINTR) return base::Fail(socketError("connect", errno));
    if (auto s = wait(ctx, POLLOUT); !s) return s;
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) return base::Fail(socketError("connect", err));
    if (!datagram_) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<Socket>> Accept(const base::Context& ctx) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_unique<PosixSocket>(fd, family_, false);
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(socketError("accept", errno));
      if (auto s = wait(ctx, POLLIN); !s) return base::Fail(s.error());
    }
  }

  base::Result<size_t> Recv(const base::Context& ctx, std::span<char> buffer) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      if (auto s = ctx.Err(); !s) return base::Fail(s.error());
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(socketError("recv", errno));
      if (auto s = wait(ctx, POLLIN); !s) return base::Fail(s.error());
    }
  }

  base::Result<size_t> Send(const base::Context& ctx, std::string_view data) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      if (auto s = ctx.Err(); !s) return base::Fail(s.error());
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(socketError("send", errno));
      if (auto s = wait(ctx, POLLOUT); !s) return base::Fail(s.error());
    }
  }

  base::Result<Message> RecvFrom(const base::Context& ctx, std::span<char> buffer) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      if (auto s = ctx.Err(); !s) return base::Fail(s.error());
      auto m = recvOnce(buffer);
      if (!m || *m) return m ? base::Result<Message>(**m) : base::Fail(m.error());
      if (auto s = wait(ctx, POLLIN); !s) return base::Fail(s.error());
    }
  }

  base::Status SendTo(const base::Context& ctx, const Endpoint* to, std::string_view message) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    sockaddr_storage ss;
    socklen_t len = to ? toSockaddr(*to, ss) : 0;
    while (true) {
      if (auto s = ctx.Err(); !s) return s;
      ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                           to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
      if (n >= 0) return base::Ok();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(socketError("sendto", errno));
      if (auto s = wait(ctx, POLLOUT); !s) return s;
    }
  }

  base::Result<std::optional<Message>> TryRecvFrom(std::span<char> buffer) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    return recvOnce(buffer);
  }

  base::Result<bool> TrySendTo(const Endpoint& to, std::string_view message) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss);
    while (true) {
      ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
      return base::Fail(socketError("sendto", errno));
    }
  }

  base::Result<std::optional<size_t>> TryRecv(std::span<char> buffer) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>{static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
      return base::Fail(socketError("recv", errno));
    }
  }

  // The descriptor never blocks: the event loop's attempt serves the blocking calls too.
  base::Result<std::optional<size_t>> RecvNow(std::span<char> buffer) override { return TryRecv(buffer); }

  base::Result<size_t> TrySend(std::string_view data) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    while (true) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return size_t{0};
      return base::Fail(socketError("send", errno));
    }
  }

  uintptr_t handle() const override { return static_cast<uintptr_t>(fd_); }

  base::Status SetBuffers(int bytes) override {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
      return base::Fail(socketError("SO_RCVBUF", errno));
    return base::Ok();
  }

  base::Status ShutdownWrite() override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    if (::shutdown(fd_, SHUT_WR) != 0) return base::Fail(socketError("shutdown", errno));
    return base::Ok();
  }

  void Close() override {
    // Woken calls find the socket closed; the last of them releases it.
    if (life_.Close()) closing_.Fire();
  }

  base::Result<Endpoint> LocalEndpoint() const override { return name(::getsockname, "getsockname"); }
  base::Result<Endpoint> RemoteEndpoint() const override { return name(::getpeername, "getpeername"); }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One datagram if one waits (nothing when none does), never blocking.
  base::Result<std::optional<Message>> recvOnce(std::span<char> buffer) {
    while (true) {
      sockaddr_storage ss{};
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n >= 0) return Message{static_cast<size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0, sys::FromSockaddr(ss)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Message>{};
      // Windows reports an ICMP port-unreachable on a connected UDP socket as a reset.
      if (errno == ECONNREFUSED) return base::Fail(base::SystemError("recvfrom", base::win::kWsaConnReset));
      return base::Fail(socketError("recvfrom", errno));
    }
  }

  // Waits until the socket is ready for `events`, Close() is called or the context ends.
  base::Status wait(const base::Context& ctx, short events) {
    auto cancel = std::make_shared<EventFd>();
    auto sub = ctx.OnCancel([cancel] { cancel->Fire(); });
    pollfd fds[3] = {{fd_, events, 0}, {closing_.fd, POLLIN, 0}, {cancel->fd, POLLIN, 0}};
    while (::poll(fds, 3, -1) < 0) {
      if (errno != EINTR) return base::Fail(socketError("poll", errno));
    }
    if (life_.closed()) return base::Fail(ClosedError());
    return ctx.Err();
  }

  using NameFn = int (*)(int, sockaddr*, socklen_t*);
  base::Result<Endpoint> name(NameFn fn, const char* what) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fn(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(socketError(what, errno));
    return sys::FromSockaddr(ss);
  }

  int fd_;
  Family family_;
  bool datagram_;
  EventFd closing_;
  Lifetime life_{[this] { release(); }};
};

}  // namespace

base::Result<std::unique_ptr<Socket>> Open(Family family, bool datagram) {
  int domain = family == Family::kV4 ? AF_INET : AF_INET6;
  int type = (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(domain, type, 0);
  if (fd < 0) return base::Fail(socketError("socket", errno));
  if (family == Family::kV6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return std::make_unique<PosixSocket>(fd, family, datagram);
}

base::Error ClosedError() { return base::Error("сокет закрыт", base::errc::kClosed); }

}  // namespace net::sys
