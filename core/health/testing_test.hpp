// Peers of the checks' tests: a loopback server that plays a script on each connection it accepts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "net/socket.hpp"

namespace health::testing_peer {

class ScriptServer {
 public:
  using Script = std::function<void(const base::Context&, base::Stream&)>;
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    listener_ = std::move(*net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0")));
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(ctx_);
        if (!conn) return;
        std::shared_ptr<base::Stream> c(std::move(*conn));
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, c] {
          script_(ctx_, *c);
          c->Close();
        });
      }
    });
  }
  // Ends the scripts still running (their context is cancelled) and waits for every one of them.
  ~ScriptServer() {
    ctx_.Cancel();
    listener_->Close();
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  std::string Address() const { return listener_->LocalEndpoint().ToString(); }

 private:
  Script script_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<net::Listener> listener_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// Reads exactly n bytes (empty when the peer went first).
inline std::string readN(const base::Context& ctx, base::Stream& s, size_t n) {
  std::string out(n, '\0');
  if (!base::ReadFull(ctx, s, out)) return {};
  return out;
}

}  // namespace health::testing_peer
