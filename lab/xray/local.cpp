// The API's listener, a loopback TCP port or a Unix socket, and the live commands' connection to the latter.
#include "lab/xray/local.hpp"

#include "net/socket.hpp"
#include "net/unix.hpp"

namespace xray {
namespace {

class TcpListener : public StreamListener {
 public:
  explicit TcpListener(std::unique_ptr<net::Listener> l) : l_(std::move(l)) {}
  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override {
    auto s = l_->Accept(ctx);
    if (!s) return base::Fail(s.error());
    return base::StreamPtr(std::move(*s));
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

class UnixListener : public StreamListener {
 public:
  explicit UnixListener(std::unique_ptr<net::UnixListener> l) : l_(std::move(l)) {}
  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<net::UnixListener> l_;
};

}  // namespace

base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path) {
  auto l = net::ListenUnix(path);
  if (!l) return base::Fail("listen unix " + path + ": " + l.error().Message(), l.error().Kind());
  return std::unique_ptr<StreamListener>(std::make_unique<UnixListener>(std::move(*l)));
}

base::Result<base::StreamPtr> DialUnix(const std::string& path) {
  return net::DialUnix(base::Context::Background(), path);
}

base::Result<std::unique_ptr<StreamListener>> ListenApi(const std::string& address) {
  if (address.starts_with("/")) return ListenUnix(address);
  auto endpoint = net::Endpoint::Parse(address);
  if (!endpoint) return base::Fail("listen tcp " + address + ": " + endpoint.error().Message());
  auto l = net::ListenTcp(*endpoint);
  if (!l) return base::Fail("listen tcp " + address + ": bind: " + l.error().Message(), l.error().Kind());
  return std::unique_ptr<StreamListener>(std::make_unique<TcpListener>(std::move(*l)));
}

}  // namespace xray
