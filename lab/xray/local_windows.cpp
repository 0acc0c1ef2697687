// The API's Unix socket on Windows (AF_UNIX, Windows 10 1803 and later; Wine 8 refuses the family).
#include <winsock2.h>
#include <ws2tcpip.h>

// After the two above, whose types it uses.
#include <afunix.h>

#include <cstring>

#include "base/syserr.hpp"
#include "lab/xray/local.hpp"

namespace xray {
namespace {

// One accepted connection; a cancelled context or Close shuts the socket down, which wakes a blocked call.
class UnixStream : public base::Stream {
 public:
  explicit UnixStream(SOCKET s) : s_(s) {}
  ~UnixStream() override { closesocket(s_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto sub = ctx.OnCancel([this] { shutdown(s_, SD_BOTH); });
    int n = recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
    if (n == SOCKET_ERROR) return base::Fail(base::SystemError("recv", WSAGetLastError()));
    if (n == 0) return base::Fail("unix socket: end of stream", base::errc::kEof);
    return static_cast<size_t>(n);
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto sub = ctx.OnCancel([this] { shutdown(s_, SD_BOTH); });
    while (!data.empty()) {
      int n = send(s_, data.data(), static_cast<int>(data.size()), 0);
      if (auto ended = ctx.Err(); !ended) return base::Fail(ended.error());
      if (n == SOCKET_ERROR) return base::Fail(base::SystemError("send", WSAGetLastError()));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status CloseWrite() override {
    shutdown(s_, SD_SEND);
    return base::Ok();
  }
  void Close() override { shutdown(s_, SD_BOTH); }
  std::string LocalName() const override { return "unix"; }
  std::string RemoteName() const override { return "unix"; }

 private:
  SOCKET s_;
};

class UnixListener : public StreamListener {
 public:
  explicit UnixListener(SOCKET s) : s_(s) {}
  ~UnixListener() override { closesocket(s_); }

  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override {
    // Closing is what wakes accept on Windows; the listener is not used after that.
    auto sub = ctx.OnCancel([this] { Close(); });
    SOCKET s = accept(s_, nullptr, nullptr);
    if (auto ended = ctx.Err(); !ended) {
      if (s != INVALID_SOCKET) closesocket(s);
      return base::Fail(ended.error());
    }
    if (s == INVALID_SOCKET) return base::Fail(base::SystemError("accept", WSAGetLastError()));
    return base::StreamPtr(std::make_unique<UnixStream>(s));
  }
  void Close() override {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    if (s != INVALID_SOCKET) closesocket(s);
  }

 private:
  SOCKET s_;
};

}  // namespace

base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return base::Fail("listen unix " + path + ": bind: path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    auto err = base::SystemError("socket", WSAGetLastError());
    return base::Fail("listen unix " + path + ": socket: " + err.Message(), err.Kind());
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    auto err = base::SystemError("bind", WSAGetLastError());
    closesocket(s);
    return base::Fail("listen unix " + path + ": bind: " + err.Message(), err.Kind());
  }
  return std::unique_ptr<StreamListener>(std::make_unique<UnixListener>(s));
}

base::Result<base::StreamPtr> DialUnix(const std::string& path) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return base::Fail("dial unix " + path + ": path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return base::Fail(base::SystemError("socket", WSAGetLastError()));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    auto err = base::SystemError("connect", WSAGetLastError());
    closesocket(s);
    return base::Fail(err);
  }
  return base::StreamPtr(std::make_unique<UnixStream>(s));
}

}  // namespace xray
