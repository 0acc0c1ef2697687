// Unix-domain sockets on Windows (AF_UNIX in Winsock since Windows 10 1803). A blocked call is woken by shutting
// the socket down.
// Winsock first: the order of these headers matters.
#include <winsock2.h>

#include <windows.h>

#include <afunix.h>

#include <cstring>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "net/unix.hpp"

namespace net {
namespace {

class UnixStream : public base::Stream {
 public:
  explicit UnixStream(SOCKET s) : s_(s) {}
  ~UnixStream() override { ::closesocket(s_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(s_, SD_BOTH); });
    int n = ::recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
    if (n == SOCKET_ERROR) return base::Fail(base::SystemError("recv", static_cast<uint32_t>(WSAGetLastError())));
    if (n == 0) return base::Fail("unix: end of stream", base::errc::kEof);
    return static_cast<size_t>(n);
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto sub = ctx.OnCancel([this] { ::shutdown(s_, SD_BOTH); });
    while (!data.empty()) {
      int n = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
      if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
      if (n == SOCKET_ERROR) return base::Fail(base::SystemError("send", static_cast<uint32_t>(WSAGetLastError())));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status CloseWrite() override {
    ::shutdown(s_, SD_SEND);
    return base::Ok();
  }
  void Close() override { ::shutdown(s_, SD_BOTH); }
  std::string LocalName() const override { return "unix"; }
  std::string RemoteName() const override { return "unix"; }

 private:
  SOCKET s_;
};

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return base::Fail("unix: путь сокета слишком длинный");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

base::Result<SOCKET> openSocket() {
  WSADATA data;
  static const int started = WSAStartup(MAKEWORD(2, 2), &data);
  (void)started;
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return base::Fail(base::SystemError("socket", static_cast<uint32_t>(WSAGetLastError())));
  return s;
}

}  // namespace

base::Result<base::StreamPtr> DialUnix(const base::Context& ctx, const std::string& path) {
  auto address = addressOf(path);
  if (!address) return base::Fail(address.error());
  auto s = openSocket();
  if (!s) return base::Fail(s.error());
  auto sub = ctx.OnCancel([sock = *s] { ::shutdown(sock, SD_BOTH); });
  int rc = ::connect(*s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  uint32_t err = static_cast<uint32_t>(WSAGetLastError());
  if (auto ended = ctx.Err(); !ended) {
    ::closesocket(*s);
    return base::Fail(ended.error());
  }
  if (rc != 0) {
    ::closesocket(*s);
    return base::Fail(base::SystemError("connect " + path, err));
  }
  return base::StreamPtr(std::make_unique<UnixStream>(*s));
}

base::Status ProbeUnixListen(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return base::Fail(address.error());
  auto s = openSocket();
  if (!s) return base::Fail(s.error());
  bool ok = ::bind(*s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 && ::listen(*s, 1) == 0;
  uint32_t err = static_cast<uint32_t>(WSAGetLastError());
  ::closesocket(*s);
  ::DeleteFileW(base::Wide(path).c_str());
  if (!ok) return base::Fail(base::SystemError("listen unix " + path, err));
  return base::Ok();
}

}  // namespace net
