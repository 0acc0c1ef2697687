// Unix-domain sockets natively. A blocked call is woken by shutting the socket down.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"
#include "net/unix.hpp"

namespace net {
namespace {

class UnixStream : public base::Stream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream() override { ::close(fd_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(fd_, SHUT_RDWR); });
    auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
    if (n < 0) return base::Fail(base::SystemError("recv", base::SocketErrno(errno)));
    if (n == 0) return base::Fail("unix: end of stream", base::errc::kEof);
    return static_cast<size_t>(n);
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(fd_, SHUT_RDWR); });
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
      if (n < 0) return base::Fail(base::SystemError("send", base::SocketErrno(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return base::Ok();
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string LocalName() const override { return "unix"; }
  std::string RemoteName() const override { return "unix"; }

 private:
  int fd_;
};

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return base::Fail("unix: путь сокета слишком длинный");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

base::Result<base::StreamPtr> DialUnix(const base::Context& ctx, const std::string& path) {
  auto address = addressOf(path);
  if (!address) return base::Fail(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SystemError("socket", base::SocketErrno(errno)));
  auto sub = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  int err = errno;
  if (auto ended = ctx.Err(); !ended) {
    ::close(fd);
    return base::Fail(ended.error());
  }
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::SystemError("connect " + path, base::SocketErrno(err)));
  }
  return base::StreamPtr(std::make_unique<UnixStream>(fd));
}

base::Status ProbeUnixListen(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return base::Fail(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SystemError("socket", base::SocketErrno(errno)));
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 && ::listen(fd, 1) == 0;
  int err = errno;
  ::close(fd);
  ::unlink(path.c_str());
  if (!ok) return base::Fail(base::SystemError("listen unix " + path, base::SocketErrno(err)));
  return base::Ok();
}

}  // namespace net
