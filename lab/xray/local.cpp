// The API listener's TCP form, and the choice between the two.
#include "lab/xray/local.hpp"

#include "net/socket.hpp"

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

}  // namespace

base::Result<std::unique_ptr<StreamListener>> ListenApi(const std::string& address) {
  if (address.starts_with("/")) return ListenUnix(address);
  auto endpoint = net::Endpoint::Parse(address);
  if (!endpoint) return base::Fail("listen tcp " + address + ": " + endpoint.error().Message());
  auto l = net::ListenTcp(*endpoint);
  if (!l) return base::Fail("listen tcp " + address + ": bind: " + l.error().Message(), l.error().Kind());
  return std::unique_ptr<StreamListener>(std::make_unique<TcpListener>(std::move(*l)));
}

}  // namespace xray
