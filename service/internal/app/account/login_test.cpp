// The account side inside the core, against the lab's backend, pairing service and panel: a login by pairing code,
// a restart with every server down, the sign-outs, the token's rejection and the single download.
#include <utility>

#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/longrunner_test.hpp"

namespace app {
namespace {

TEST_F(AccountLab, PairingLoginSurvivesARestartWithEveryServerDown) {
  seed(kToken);
  {
    auto s = start();
    EXPECT_EQ(call(*s, "profiles").error->code, "no_subscription");
    pairLogin(*s, kToken, kLink);
    EXPECT_TRUE(loggedIn(*s));
    auto profiles = call(*s, "profiles");
    EXPECT_NE(member(profiles, "profiles").find("\"country\":\"DE\""), std::string::npos);
    auto account = call(*s, "account");
    EXPECT_EQ(member(account, "daysLeft"), "30");
    EXPECT_EQ(member(account, "available"), "true");
    EXPECT_EQ(member(account, "deviceName"), "ОФИС");
  }
  for (const char* host : {"api.orvanta.test", "panel.orvanta.test", "pair.orvanta.test"}) {
    ASSERT_TRUE(labctl::Script(json::Object{{"host", host}, {"path", "/*"}, {"status", 503}, {"times", 1000}}));
  }
  auto s = start();
  EXPECT_TRUE(loggedIn(*s));
  EXPECT_NE(member(call(*s, "profiles"), "profiles").find("Германия"), std::string::npos);
  EXPECT_EQ(call(*s, "profiles.refresh").error->code, "panel_unavailable");
  EXPECT_TRUE(loggedIn(*s));

  for (const std::string& secret :
       {kToken, std::string(kLink), std::string("u-77aa55cc"), std::string("0b3c0de0-1111")}) {
    EXPECT_EQ(dataFiles().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log_->Text().find(secret), std::string::npos) << secret;
  }

  // The user's logout ends the login also while the backend is down, and leaves no mark.
  auto out = call(*s, "logout");
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(loggedIn(*s));
  EXPECT_FALSE(s->Status().signedOut);
  for (const char* name : {"sub.bin", "token.bin", "owner.bin", "profiles.bin", "signed-out.json"}) {
    EXPECT_FALSE(files::Exists(dir_ / name)) << name;
  }
  EXPECT_EQ(call(*s, "profiles").error->code, "no_subscription");
}

TEST_F(AccountLab, LogoutRevokesTheToken) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  ASSERT_FALSE(call(*s, "logout").error);
  auto state = labctl::AccountState(kToken);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::Write(*state->Find("signedOut")), "true");
  EXPECT_FALSE(call(*s, "logout").error);  // not logged in: still {}
}

TEST_F(AccountLab, UnauthorizedDropsOnlyTheToken) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  ASSERT_TRUE(labctl::Script(json::Object{{"host", "api.orvanta.test"},
                                          {"path", "/client/v1/account"},
                                          {"status", 401},
                                          {"body", R"({"ok":false,"error":"unauthorized"})"},
                                          {"times", 10}}));
  EXPECT_EQ(member(call(*s, "account"), "available"), "false");
  EXPECT_TRUE(loggedIn(*s));
  EXPECT_FALSE(files::Exists(dir_ / "token.bin"));
  EXPECT_TRUE(files::Exists(dir_ / "sub.bin"));
  auto need = s->backend().NeedToken();
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().code, "no_token");
  EXPECT_NE(member(call(*s, "profiles"), "profiles"), "");  // the servers stay
}

TEST_F(AccountLab, SignedOutByTheBackendHoldsAcrossARestart) {
  seed(kToken);
  {
    auto s = start();
    pairLogin(*s, kToken, kLink);
    ASSERT_NE(member(call(*s, "profiles"), "profiles"), "");
    // The device was removed from the account: the stand answers signed_out from now on.
    auto api = deps().API;
    ASSERT_TRUE(api->Do(base::Context::Background().WithTimeout(10s), "POST", "/logout", kToken,
                        clientapi::Body::Raw("{}"), 4096));
    // Two refused requests start one sign-out.
    EXPECT_EQ(s->backend()
                  .Error(kToken, base::Error::WithDetail("x", clientapi::Error{"signed_out", 401}, clientapi::kRefused))
                  .code,
              "no_token");
    call(*s, "account", R"({"fresh":true})");
    ASSERT_TRUE(eventually([&] { return !loggedIn(*s) && files::Exists(dir_ / "signed-out.json"); }));
    auto status = s->Status();
    ASSERT_TRUE(status.signedOut);
    EXPECT_EQ(status.signedOut->reason, "revoked");
    EXPECT_TRUE(files::Exists(dir_ / "signed-out.json"));
    EXPECT_FALSE(files::Exists(dir_ / "sub.bin"));
  }
  // A login file that came back is wiped at the next start, which reads no login data.
  ASSERT_TRUE(files::WriteFile(dir_ / "token.bin", secure::Protect(kToken).value()));
  {
    auto s = start();
    EXPECT_FALSE(loggedIn(*s));
    ASSERT_TRUE(s->Status().signedOut);
    EXPECT_FALSE(files::Exists(dir_ / "token.bin"));
    // A new login removes the mark.
    seed(kToken2);
    pairLogin(*s, kToken2, kLink);
    EXPECT_TRUE(loggedIn(*s));
    EXPECT_FALSE(s->Status().signedOut);
    EXPECT_FALSE(files::Exists(dir_ / "signed-out.json"));
  }
}

TEST_F(AccountLab, ApprovalWithABadLinkStoresNothing) {
  auto s = start();
  // The pairing client lets plain http to a loopback host through; the service never stores it.
  const std::vector<std::string> links = {"http://127.0.0.1/s/x", "https://user@panel.orvanta.test/s/x",
                                          "https://panel.orvanta.test/" + std::string(2048, 'x')};
  for (const auto& link : links) {
    auto started = call(*s, "login.start");
    ASSERT_TRUE(
        labctl::DecidePairing(json::Object{{"code", member(started, "code")}, {"subUrl", link}, {"token", kToken}}));
    EXPECT_EQ(call(*s, "login.poll").error->code, "internal") << link;
    EXPECT_EQ(member(call(*s, "login.poll"), "state"), "gone") << link;  // the session was dropped
    EXPECT_FALSE(loggedIn(*s));
    EXPECT_FALSE(files::Exists(dir_ / "sub.bin"));
  }
}

// A link that the pairing client itself refuses, none or plain http to a host of the internet, is told as such, not
// as a network to check.
TEST_F(AccountLab, ApprovalWithALinkThePairingRefusesSaysSo) {
  auto s = start();
  for (const std::string link : {"http://panel.orvanta.test/s/x", ""}) {
    auto started = call(*s, "login.start");
    ASSERT_TRUE(
        labctl::DecidePairing(json::Object{{"code", member(started, "code")}, {"subUrl", link}, {"token", kToken}}));
    auto polled = call(*s, "login.poll");
    ASSERT_TRUE(polled.error) << link;
    EXPECT_EQ(polled.error->code, "internal") << link;
    EXPECT_EQ(polled.error->message,
              "Вход подтверждён, но сервер входа прислал ссылку подписки, которую приложение не принимает. Войдите "
              "ещё раз; если повторится — напишите в поддержку.")
        << link;
    EXPECT_EQ(member(call(*s, "login.poll"), "state"), "gone") << link;
    EXPECT_FALSE(loggedIn(*s));
  }
}

TEST_F(AccountLab, TheTokenThatComesLaterIsFetchedAgain) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink, true);
  EXPECT_TRUE(loggedIn(*s));
  ASSERT_TRUE(eventually([&] { return s->login().CurrentToken() == kToken; }));
  EXPECT_TRUE(files::Exists(dir_ / "token.bin"));
}

TEST_F(AccountLab, TwoRefreshesShareOneDownload) {
  auto s = loggedIn([this] { return start(); });
  ASSERT_TRUE(labctl::Reset());
  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"daysLeft", 30}, {"subUrl", kLink}}));
  ASSERT_TRUE(labctl::Script(json::Object{
      {"host", "panel.orvanta.test"}, {"path", kPath}, {"body", std::string(kServers)}, {"delayMs", 700}}));
  int64_t rev = s->Status().profilesRev;
  std::string a, b;
  std::thread other([&] { a = member(call(*s, "profiles.refresh"), "profiles"); });
  b = member(call(*s, "profiles.refresh"), "profiles");
  other.join();
  EXPECT_EQ(a, b);
  auto requests = labctl::Requests("panel.orvanta.test", kPath);
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->size(), 1u);
  EXPECT_EQ(s->Status().profilesRev, rev);  // the same list
}

// Whatever the backend or the panel answers, the stored login and cache stay as they were.
TEST_F(AccountLab, BadAnswersLeaveTheLoginAndTheCache) {
  auto s = loggedIn([this] { return start(); });
  std::string before = member(call(*s, "profiles"), "profiles");
  struct Case {
    std::string host, path;
    int status;
    std::string body;
    int cutAfter;
  } cases[] = {
      {"api.orvanta.test", "/client/v1/account", 200, "<html><body>Bad gateway</body></html>", 0},
      {"api.orvanta.test", "/client/v1/account", 200, R"({"ok":true,"daysLeft":"много","devicesUsed":[1]})", 0},
      {"api.orvanta.test", "/client/v1/account", 200, R"({"ok":true,"daysLeft":30,"subUrl":"https://panel)", 12},
      {"panel.orvanta.test", kPath, 200, "<html>maintenance</html>", 0},
      {"panel.orvanta.test", kPath, 200, std::string(kServers), 20},
      {"panel.orvanta.test", kPath, 200, "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path + " " + c.body.substr(0, 30));
    json::Object script{{"host", c.host}, {"path", c.path}, {"status", c.status}, {"body", c.body}, {"times", 1}};
    if (c.cutAfter > 0) script.Set("cutAfter", c.cutAfter);
    ASSERT_TRUE(labctl::Script(script));
    if (c.host == "api.orvanta.test") {
      EXPECT_EQ(member(call(*s, "account", R"({"fresh":true})"), "available"), "true");  // the cached answer
      s->account().Fetch(base::Context::Background().WithTimeout(20s), kToken, true, true);
    } else {
      auto refreshed = call(*s, "profiles.refresh");
      ASSERT_TRUE(refreshed.error);
      EXPECT_EQ(refreshed.error->code, "panel_unavailable");
    }
    EXPECT_TRUE(loggedIn(*s));
    EXPECT_EQ(s->login().CurrentToken(), kToken);
    EXPECT_EQ(s->login().Files().LoadSubURL().value_or(""), kLink);
    EXPECT_EQ(member(call(*s, "profiles"), "profiles"), before);
    EXPECT_EQ(member(call(*s, "account"), "daysLeft"), "30");
  }
}

// After a restart with a stored login the first download waits for the account's answer, at most StartAskWait.
TEST_F(AccountLab, TheFirstDownloadWaitsForTheStartAsk) {
  ASSERT_TRUE(labctl::SeedSubscription(kPath, kServers));
  LoginFiles files(dir_.path(), secure::Protect, secure::Unprotect);
  ASSERT_TRUE(files.Save(kSubFile, kLink));
  ASSERT_TRUE(files.Save(kTokenFile, kToken));
  ASSERT_TRUE(labctl::Script(
      json::Object{{"host", "api.orvanta.test"}, {"path", "/client/v1/*"}, {"status", 503}, {"times", 100}}));
  base::ManualClock clock;
  Deps d = deps();
  d.Now = &clock;
  d.Timing.StartAskWait = 10s;
  auto s = Service::New(&rec_, std::move(d)).value();
  ASSERT_TRUE(s->Start());

  std::atomic<bool> done{false};
  std::thread download([&] {
    EXPECT_TRUE(s->cache().Fetch(base::Context::Background().WithTimeout(30s)));
    done = true;
  });
  // The start-up ask has failed once and waits for its next try: the download still waits for it.
  ASSERT_TRUE(eventually([] { return labctl::Requests("api.orvanta.test", "/client/v1/account")->size() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.Pending() > 0; }));
  EXPECT_FALSE(done);
  EXPECT_TRUE(labctl::Requests("panel.orvanta.test", kPath)->empty());
  // Past StartAskWait the gate opens, and the download goes.
  for (int i = 0; i < 5 && !done; ++i) clock.Advance(3s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  download.join();
  // (The periodic refresh, due 5 s after a start without a cache, may have downloaded once more meanwhile.)
  EXPECT_GE(labctl::Requests("panel.orvanta.test", kPath)->size(), 1u);
  EXPECT_TRUE(loggedIn(*s));
}

TEST_F(AccountLab, ALongNetworkCheckHoldsTheLogin) {
  auto doctor = std::make_shared<longRunner>();
  auto s = start([&](Deps& d) { d.Dadude = doctor; });
  auto longRun = [&] { ASSERT_FALSE(call(*s, "doctor.run", R"({"long":true,"vpnOff":true})").error); };
  longRun();
  EXPECT_EQ(call(*s, "login.start").error->code, "long_running");
  doctor->go.Notify();
  ASSERT_TRUE(eventually([&] { return !s->backend().LongNow(); }));
  ASSERT_FALSE(member(call(*s, "login.start"), "code").empty());
  longRun();
  EXPECT_EQ(member(call(*s, "login.poll"), "state"), "waiting");
  EXPECT_TRUE(labctl::Requests("pair.orvanta.test", "/pair/api/state")->empty());
  doctor->go.Notify();
}

// The user's errors for the backend's refusals, and what they set off.
TEST_F(AccountLab, BackendRefusalsAsTheUserSeesThem) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  auto refused = [](std::string code, std::chrono::milliseconds retry = {}) {
    clientapi::Error e{std::move(code), 400};
    e.RetryAfter = retry;
    return base::Error::WithDetail(e.Text(), e, clientapi::kRefused).Wrap("аккаунт");
  };
  struct Case {
    base::Error err;
    std::string code;
    std::string message;  // a part of it
  } cases[] = {
      {refused("blocked"), "blocked", "Telegram: @orvanta_lab_support."},
      {refused("forbidden"), "not_admin", "не разрешил"},
      {refused("not_found"), "panel_unavailable", "не поддерживает"},
      {refused("bad_request"), "bad_params", "не принял"},
      {refused("rate_limited", 61s), "panel_unavailable", "через 2 мин."},
      {refused("rate_limited"), "panel_unavailable", "Подождите минуту"},
      {refused("no_subscription"), "expired", "Продлите"},
      {base::Error("x", clientapi::ErrTooLarge), "bad_params", "Слишком длинно."},
      {base::Error("x", clientapi::ErrNoToken), "no_token", "Войти заново"},
      {base::Error("x", clientapi::ErrUnreachable), "panel_unavailable", "Проверьте интернет"},
  };
  for (const auto& c : cases) {
    auto info = s->backend().Error(kToken, c.err);
    EXPECT_EQ(info.code, c.code) << c.err.Message();
    EXPECT_NE(info.message.find(c.message), std::string::npos) << info.message;
    EXPECT_TRUE(info.title.empty());
  }
  EXPECT_EQ(s->login().CurrentToken(), kToken);
  // An old token's rejection leaves the current one.
  EXPECT_EQ(s->backend().Error(kToken2, refused("unauthorized")).code, "no_token");
  EXPECT_EQ(s->login().CurrentToken(), kToken);
  EXPECT_EQ(s->backend().Error(kToken, refused("unauthorized")).code, "no_token");
  EXPECT_EQ(s->login().CurrentToken(), "");
  EXPECT_FALSE(files::Exists(dir_ / "token.bin"));
}

}  // namespace
}  // namespace app
