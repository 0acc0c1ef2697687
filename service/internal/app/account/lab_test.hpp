// The account side's lab fixture: a core on a scratch data directory with the real clients pointed at the lab's
// backend, pairing service and panel, a copy of every log line, and a login by pairing code.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "core/clientapi/testlab.hpp"
#include "core/secure/secure.hpp"
#include "lab/control/control.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"

namespace app {

using namespace std::chrono_literals;

inline const std::string kToken(64, 'a');
inline const std::string kToken2(64, 'b');
inline const std::string kLink = "https://panel.orvanta.test/s/u-77aa55cc?t=q&x=1";
inline const std::string kPath = "/s/u-77aa55cc";
inline constexpr std::string_view kServers =
    R"([{"remarks":"🇩🇪 Германия","outbounds":[{"tag":"proxy","protocol":"vless",
        "settings":{"vnext":[{"address":"de.orvanta.test","port":443,"users":[{"id":"0b3c0de0-1111-2222-3333-444455556666"}]}]}}]}])";

// Every log line, to prove that no secret is written there.
class LogCopy final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    std::lock_guard lock(mu_);
    text_ += std::string(message);
    for (const auto& f : fields) text_ += " " + f.key + "=" + f.value;
    text_ += "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class AccountLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    log_ = std::make_shared<LogCopy>();
    base::SetLogSink(log_);
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  Deps deps() {
    auto http = clientapi::testlab::LabHTTP();
    Deps d;
    d.Version = "0.4.8";
    d.OS = "windows";
    d.DataDir = dir_.path();
    d.Protect = [](std::string_view s) { return secure::Protect(s); };
    d.Unprotect = [](std::string_view s) { return secure::Unprotect(s); };
    d.API = std::make_shared<const clientapi::Client>(
        clientapi::Client{.Base = "https://api.orvanta.test/client/v1", .HTTP = http, .DeviceKey = "0123456789ab"});
    d.Pair = std::make_shared<PairClient>(pair::Client{.Base = "https://pair.orvanta.test/", .HTTP = http});
    d.Sub = std::make_shared<SubClient>(sub::Client{.HTTP = http});
    d.SupportHandle = "@orvanta_lab_support";
    // A download after a restart waits this long at most for the backend's first answer.
    d.Timing.StartAskWait = 500ms;
    return d;
  }

  // A started core over deps(), with what `more` adds.
  std::unique_ptr<Service> start(const std::function<void(Deps&)>& more = {}) {
    Deps d = deps();
    if (more) more(d);
    auto s = Service::New(&rec_, std::move(d));
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Start());
    return std::move(*s);
  }

  static ipcsrv::Reply call(Service& s, std::string_view method, std::string_view params = "",
                            const peer::Info* caller = nullptr) {
    json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
    return s.Handle(base::Context::Background().WithTimeout(30s), caller, method, raw);
  }
  static std::string member(const ipcsrv::Reply& r, std::string_view name) {
    EXPECT_FALSE(r.error) << r.error->Error();
    auto v = r.result.Parse().value();
    const json::Value* m = v.Find(name);
    if (m == nullptr) return {};
    if (const auto* s = m->AsString()) return *s;
    return json::Write(*m);
  }

  // Logs in by pairing code with the token and the link.
  void pairLogin(Service& s, const std::string& token, const std::string& link, bool tokenLater = false,
                 const peer::Info* caller = nullptr) {
    auto started = call(s, "login.start");
    std::string code = member(started, "code");
    ASSERT_FALSE(code.empty());
    EXPECT_FALSE(member(started, "qrUrl").empty());
    EXPECT_EQ(member(call(s, "login.poll"), "state"), "waiting");
    ASSERT_TRUE(labctl::DecidePairing(
        json::Object{{"code", code}, {"subUrl", "  " + link + " "}, {"token", token}, {"tokenLater", tokenLater}}));
    EXPECT_EQ(member(call(s, "login.poll", "", caller), "state"), "approved");
  }

  void seed(const std::string& token) {
    ASSERT_TRUE(labctl::SeedAccount(token, json::Object{{"daysLeft", 30}, {"subUrl", kLink}, {"deviceName", "ОФИС"}}));
    ASSERT_TRUE(labctl::SeedSubscription(kPath, kServers));
  }

  static bool loggedIn(Service& s) { return s.Status().loggedIn; }

  // Logged in with a downloaded subscription, after a restart: a fresh cache puts the periodic refresh a minute
  // away, so that every download that follows is one the test asked for.
  template <typename Start>
  std::unique_ptr<Service> loggedIn(Start startOne) {
    seed(kToken);
    {
      auto first = startOne();
      pairLogin(*first, kToken, kLink);
      EXPECT_NE(member(call(*first, "profiles"), "profiles"), "");
    }
    return startOne();
  }

  // Every file of the data directory, as bytes.
  std::string dataFiles() {
    std::string all;
    for (const char* name : {"sub.bin", "token.bin", "owner.bin", "profiles.bin", "signed-out.json", "settings.json"}) {
      if (auto b = files::ReadFile(dir_ / name, 1 << 24)) all += *b;
    }
    return all;
  }

  // Waits until the condition holds, for at most 20 s.
  template <typename F>
  static bool eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Scratch dir_;
  Recorder rec_;
  std::shared_ptr<LogCopy> log_;
};

}  // namespace app
