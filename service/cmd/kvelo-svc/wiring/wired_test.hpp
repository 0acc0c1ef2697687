// The shipped service program in the lab, logged in to an account of the lab's backend whose subscription holds one
// server, the lab's VPN server behind the stand-in core; each case drives it over its control channel only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "lab/control/control.hpp"
#include "net/socket.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"

namespace svc {

using namespace std::chrono_literals;

inline constexpr char kToken[] = "3c0f9e5d7a2b4c6e8f1a3b5d7c9e0f2a4b6d8e0f1a3c5e7f9b2d4f6a8c0e2b41";
inline constexpr char kSubPath[] = "/s/wiring";
inline constexpr char kLink[] = "https://panel.orvanta.test/s/wiring?t=k";
// What the panel hands out once the subscription has ended: its notice, no server.
inline constexpr std::string_view kEndedNotice =
    R"([{"remarks":"Подписка истекла — продлите её","outbounds":[{"tag":"proxy","protocol":"socks",)"
    R"("settings":{"servers":[{"address":"0.0.0.0","port":1080}]}}]}])";
inline constexpr std::string_view kServers =
    R"([{"remarks":"🇳🇱 Нидерланды","outbounds":[{"tag":"proxy","protocol":"socks",)"
    R"("settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]}])";

// The scripted doctor's answer to a run: a report with nothing in it, to which the service adds its own rows.
inline constexpr std::string_view kQuickReport =
    R"("op":"run"=say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"всё в порядке",)"
    R"("checks":[],"findings":[]}})"
    "\n";

// A member's text down a path of names (a number or a boolean as its JSON text); empty when absent.
inline std::string textAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto name : path) {
    at = at->Find(name);
    if (at == nullptr) return {};
  }
  if (const auto* s = at->AsString()) return *s;
  return json::Write(*at);
}

// Polls the condition every 50 ms until it holds or the wait is over.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds wait = 30s) {
  auto ctx = base::Context::Background().WithTimeout(wait);
  while (!cond()) {
    if (!ctx.Sleep(50ms)) return cond();
  }
  return true;
}

// A plain HTTP GET through the proxy mode's HTTP inbound; the whole answer, empty when it failed.
inline std::string throughProxy(std::string_view host, std::string_view path) {
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = net::Dialer({}).DialTcp(ctx, "tcp", "127.0.0.1:10809");
  if (!conn) return {};
  std::string request = "GET http://" + std::string(host) + std::string(path) +
                        " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
  if (!(*conn)->Write(ctx, request)) return {};
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(ctx, buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  return answer;
}

class Wired : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    seedAccount();
    ASSERT_TRUE(labctl::SeedSubscription(kSubPath, kServers));
    // A short tag: the core's control sockets live in the data folder, and a socket's path has a small limit.
    static int runs = 0;
    run_ = std::make_unique<DebugRun>("w" + std::to_string(++runs));
  }
  void TearDown() override {
    if (HasFailure() && run_) std::fprintf(stderr, "--- the service's log:\n%s\n", run_->logText().c_str());
  }

  DebugRun& run() { return *run_; }

  // What the backend's account answer holds besides the link: an active subscription unless told otherwise.
  static void seedAccount(json::Object account = json::Object{{"daysLeft", 30}}) {
    account.Set("subUrl", kLink);
    account.Set("deviceName", "СТЕНД");
    ASSERT_TRUE(labctl::SeedAccount(kToken, account));
  }

  // Starts the program (the service program beside the tests, or a copy that `program` names) on the stand-in core,
  // with the lab's settings for the core in `env`.
  void start(const std::string& program = "", std::vector<std::string> env = {}) {
    run_->Start({"-xray", besideTests("xray")}, program, std::move(env));
  }

  // One request's parsed answer; a null value when none came.
  json::Value call(std::string_view method, std::string_view params = "") {
    std::string line = R"({"id":)" + std::to_string(++id_) + R"(,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += R"(,"params":)" + std::string(params);
    return json::Parse(run_->Call(line + "}")).value_or(json::Value());
  }
  std::string status(std::initializer_list<std::string_view> path) {
    json::Value s = call("status");
    const json::Value* result = s.Find("result");
    return result ? textAt(*result, path) : std::string();
  }
  bool logHas(std::string_view text) { return run_->logText().find(text) != std::string::npos; }
  size_t logCount(std::string_view text) {
    const std::string log = run_->logText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  // Logs in by pairing code, the lab approving the code with the account's token and link.
  void login() {
    std::string code = textAt(call("login.start"), {"result", "code"});
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(labctl::DecidePairing(json::Object{{"code", code}, {"subUrl", kLink}, {"token", kToken}}));
    ASSERT_TRUE(eventually([&] { return textAt(call("login.poll"), {"result", "state"}) != "waiting"; }));
    ASSERT_EQ(status({"loggedIn"}), "true");
    // The first download of the subscription follows the login.
    ASSERT_TRUE(eventually([&] {
      std::string rev = status({"profilesRev"});
      return !rev.empty() && rev != "0";
    }));
  }
  // The backend says the subscription ended and the panel hands out only its notice: the connected session ends in
  // "error" with the account's error.
  void endSubscription() {
    seedAccount(json::Object{{"daysLeft", 0}, {"state", "ended"}, {"endedAt", "2026-12-30"}});
    ASSERT_TRUE(labctl::SeedSubscription(kSubPath, kEndedNotice));
    // A fresh read of the account goes out at most once a minute: this one may wait for the login's.
    call("account", R"({"fresh":true})");
    ASSERT_TRUE(eventually([&] { return status({"state"}) == "error"; }, 90s)) << json::Write(call("status"));
    EXPECT_EQ(status({"error", "code"}), "expired");
  }
  // Connects to the best server in the mode and waits until the session is connected.
  void connect(std::string_view mode) {
    json::Value answer = call("connect", R"({"profileId":"auto","mode":")" + std::string(mode) + R"("})");
    ASSERT_EQ(answer.Find("error"), nullptr) << json::Write(answer);
    ASSERT_TRUE(eventually([&] { return status({"state"}) == "connected"; }, 60s)) << json::Write(call("status"));
  }
  // Runs a diagnosis and sends it to support with the connection log; `reports` becomes what the lab's backend got.
  void sendReport(std::string& reports) {
    std::string reportId = textAt(call("doctor.run"), {"result", "reportId"});
    ASSERT_FALSE(reportId.empty());
    ASSERT_TRUE(eventually([&] {
      return !textAt(call("doctor.report", R"({"reportId":")" + reportId + R"("})"), {"result", "id"}).empty();
    }));
    json::Value sent = call("doctor.send", R"({"reportId":")" + reportId + R"(","consent":true,"connLog":true})");
    ASSERT_EQ(sent.Find("error"), nullptr) << json::Write(sent);
    auto account = labctl::AccountState(kToken);
    ASSERT_TRUE(account);
    reports = textAt(*account, {"reports"});
  }

 private:
  std::unique_ptr<DebugRun> run_;
  int id_ = 0;
};

}  // namespace svc
