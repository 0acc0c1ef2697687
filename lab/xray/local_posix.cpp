// The API's Unix socket natively.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"
#include "lab/xray/local.hpp"

namespace xray {
namespace {

// One accepted connection; a cancelled context or Close shuts the socket down, which wakes a blocked call.
class UnixStream : public base::Stream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream() override { ::close(fd_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(fd_, SHUT_RDWR); });
    auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
    if (n < 0) return base::Fail(base::SystemError("recv", base::SocketErrno(errno)));
    if (n == 0) return base::Fail("unix socket: end of stream", base::errc::kEof);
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

class UnixListener : public StreamListener {
 public:
  explicit UnixListener(int fd) : fd_(fd) {}
  ~UnixListener() override { ::close(fd_); }

  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(fd_, SHUT_RDWR); });
    int fd = ::accept(fd_, nullptr, nullptr);
    if (auto ended = ctx.Err(); !ended) {
      if (fd >= 0) ::close(fd);
      return base::Fail(ended.error());
    }
    if (fd < 0) return base::Fail(base::SystemError("accept", base::SocketErrno(errno)));
    return base::StreamPtr(std::make_unique<UnixStream>(fd));
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return base::Fail("listen unix " + path + ": bind: path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail("listen unix " + path +
                      ": socket: " + base::SystemError("socket", base::SocketErrno(errno)).Message());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    auto err = base::SystemError("bind", base::SocketErrno(errno));
    ::close(fd);
    return base::Fail("listen unix " + path + ": bind: " + err.Message(), err.Kind());
  }
  return std::unique_ptr<StreamListener>(std::make_unique<UnixListener>(fd));
}

base::Result<base::StreamPtr> DialUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return base::Fail("dial unix " + path + ": path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SystemError("socket", base::SocketErrno(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    auto err = base::SystemError("connect", base::SocketErrno(errno));
    ::close(fd);
    return base::Fail(err);
  }
  return base::StreamPtr(std::make_unique<UnixStream>(fd));
}

}  // namespace xray
