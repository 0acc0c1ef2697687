// What the games channel's tests share: a bridge that records what the core asks of it, and the lab backend's
// answers at /awg.
#pragma once

#include <fmt/format.h>
#include <atomic>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clientapi/testlab.hpp"
#include "lab/control/control.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/manager.hpp"

namespace app {

using namespace std::chrono_literals;

inline awg::ServerStatus server(std::string id, std::string label, bool up) {
  awg::ServerStatus s;
  s.ID = std::move(id);
  s.Label = std::move(label);
  s.Up = up;
  return s;
}

// A bridge that records what the core asks of it; its servers are up with the delays a test sets.
class FakeBridge final : public awg::Bridge {
 public:
  std::pair<awg::Proxy, bool> Proxy() override {
    std::lock_guard lock(mu);
    awg::Proxy p;
    p.Addr = net::Endpoint::Parse("127.0.0.1:1080").value();
    p.User = "bridge-user";
    p.Pass = "bridge-pass";
    return {p, running};
  }
  void Rebind() override {}
  void SetFallback(awg::PathPtr) override {
    std::lock_guard lock(mu);
    ++fallbacks;
  }
  base::Status Start(const base::Context&, const clientapi::AWGConfig* config, std::shared_ptr<const awg::Key>,
                     Options o) override {
    std::lock_guard lock(mu);
    if (running) return base::Fail(std::string(awg::ErrRunning.name()), awg::ErrRunning);
    running = true;
    ++starts;
    bound = o.Bind;
    ids.clear();
    if (config) {
      for (const auto& s : config->All()) ids.push_back(s.ID);
    }
    onUp = o.OnUp;
    return base::Ok();
  }
  awg::Status Status() override {
    std::lock_guard lock(mu);
    awg::Status st;
    st.Running = running;
    st.Up = running && !ids.empty();
    st.TCPActive = tcpActive;
    for (const auto& id : ids) {
      auto s = server(id, "", running);
      s.Samples = 3;
      s.RTT = 50ms;
      st.Servers.push_back(s);
    }
    return st;
  }
  void Stop() override {
    std::lock_guard lock(mu);
    running = false;
    ++stops;
  }
  // Each update is written down as its server ids joined by commas, or as "-" for none.
  base::Status Update(const clientapi::AWGConfig* config, std::shared_ptr<const awg::Key>) override {
    std::lock_guard lock(mu);
    if (!running) return base::Fail(std::string(awg::ErrNotRunning.name()), awg::ErrNotRunning);
    ids.clear();
    std::string text = "-";
    if (config) {
      text.clear();
      for (const auto& s : config->All()) {
        ids.push_back(s.ID);
        text += (text.empty() ? "" : ",") + s.ID;
      }
    }
    updates.push_back(text);
    return base::Ok();
  }
  void SetPrefer(std::string id) override {
    std::lock_guard lock(mu);
    prefer.push_back(std::move(id));
  }
  std::map<std::string, base::Duration> MeasureRTT(const base::Context&) override {
    std::lock_guard lock(mu);
    return delays;
  }
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }

  // Tells the owner that a tunnel is selected, or that none is, as the real bridge does.
  void Selected(bool up) {
    std::function<void(bool)> fn;
    {
      std::lock_guard lock(mu);
      fn = onUp;
    }
    if (fn) fn(up);
  }

  std::mutex mu;
  std::function<void(bool)> onUp;
  std::atomic<bool> running{false};    // read by the tests without the lock
  std::atomic<uint64_t> tcpActive{0};  // the game connections the bridge carries now
  bool bound = false;
  int starts = 0, stops = 0, fallbacks = 0;
  std::vector<std::string> ids, prefer, updates;
  std::map<std::string, base::Duration> delays;
};

// The backend's next answer at /awg to a method.
inline void AnswerAWG(int status, std::string body, std::string_view method = "GET", int delayMs = 0) {
  auto script = clientapi::testlab::Answer("/awg", status, std::move(body));
  script.Set("method", std::string(method));
  if (delayMs > 0) script.Set("delayMs", delayMs);
  ASSERT_TRUE(labctl::Script(script));
}

// A configuration of two servers, de-1 and pl-1, issued for `publicKey`; `serverKey` stands for the servers' keys.
inline std::string AWGConfigAnswer(std::string_view publicKey, std::string_view serverKey) {
  auto entry = [&](std::string_view id, std::string_view endpoint, std::string_view country) {
    return fmt::format(
        R"({{"id":"{}","country":"{}","applied":true,"serverPublicKey":"{}","headerProtectionKey":"{}","address":"10.8.0.2/32",)"
        R"("dns":"1.1.1.1","allowedIps":"0.0.0.0/0","endpoint":"{}","mtu":1280,"s1":10,"s2":20,)"
        R"("s3":0,"s4":0,"jc":4,"jmin":40,"jmax":70,"persistentKeepalive":25,"h1":"1-100",)"
        R"("h2":"200","h3":300,"h4":"400-500"}})",
        id, country, serverKey, serverKey, endpoint);
  };
  return fmt::format(R"({{"ok":true,"hasKey":true,"publicKey":"{}","servers":[{},{}]}})", publicKey,
                     entry("de-1", "203.0.113.71:51820", "DE"), entry("pl-1", "203.0.113.72:51820", "PL"));
}

}  // namespace app
