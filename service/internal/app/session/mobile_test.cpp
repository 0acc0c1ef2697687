// The mobile route: a network that lets through only home-country sites turns the session to the mobile servers and
// back once sites abroad open; the reachability check is shared within a network generation and a check of an
// older network changes nothing.
#include <gtest/gtest.h>

#include "core/reach/reach.hpp"
#include "lab/control/control.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"

namespace app {

class MobileTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    d.Timing.ReachTTL = 1h;
    d.Reach = [this](const base::Context& ctx, std::span<const reach::Server>, bool, base::Duration) {
      ++checks;
      std::shared_ptr<base::Signal> gate;
      {
        std::lock_guard lock(mu);
        gate = release;
      }
      if (hold) base::Select(base::On(ctx.Done(), [] {}), base::On(*gate, [] {}));
      reach::Result r;
      std::lock_guard lock(mu);
      r.Verdict = verdict;
      return r;
    };
  }
  void setVerdict(std::string v) {
    std::lock_guard lock(mu);
    verdict = std::move(v);
  }
  CachedProfile cdn(const std::string& id, const std::string& host) {
    auto p = profile(id, host);
    p.CDN = true;
    return p;
  }
  Sessions::ReachRef startReach(bool force) { return svc->sessions().startReach(false, force); }
  std::string await(const Sessions::ReachRef& c) { return svc->sessions().awaitReach(base::Context::Background(), c); }
  std::vector<CachedProfile> order(const std::vector<CachedProfile>& list) { return svc->sessions().orderByPing(list); }
  bool current(const Sessions::ReachRef& c) { return svc->sessions().reachCurrent(c); }
  void setMobileMode(std::string mode) {
    ipc::SettingsPatch p;
    p.mobileMode = std::move(mode);
    ASSERT_TRUE(svc->SettingsSet(p));
  }

  std::mutex mu;
  std::string verdict = "restricted";
  std::atomic<int> checks{0};
  std::atomic<bool> hold{false};
  std::shared_ptr<base::Signal> release = std::make_shared<base::Signal>();
};

namespace {

TEST_F(MobileTest, WithOnlyHomeCountrySitesAnsweringTheRouteIsMobile) {
  d.Timing.MobileCheckEvery = 30ms;
  start();
  login({profile("a", std::string(kDeadHost)), profile("b", std::string(kDeadHost)), cdn("c", "192.0.2.30")});
  ASSERT_FALSE(connect("auto"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(s.profileId, "c");
  EXPECT_EQ(s.route, "mobile");
  EXPECT_EQ(s.mobileReason, "auto");
  EXPECT_TRUE(s.restricted);
  EXPECT_NE(svc->SettingsGet().lastProfileId, "c") << "an automatic mobile choice is not remembered";

  // Sites abroad open again: back to the normal servers, whose failure leads to the mobile route once more.
  setVerdict("open");
  ASSERT_TRUE(waitFor([&] { return !svc->Status().restricted; }));
  setVerdict("restricted");
  ASSERT_TRUE(waitFor([&] { return session() && session()->mobileEvery.load() == 60ms; }))
      << "going mobile right after a return doubles the wait for the next look";
  s = waitStatus([](const ipc::Status& st) { return st.state == ipc::state::kConnected && st.route == "mobile"; });
  EXPECT_EQ(s.profileId, "c");
}

// The same road on the lab's network with the real check and its built-in sites: the lab's name server sends the
// foreign sites outside the lab, so only the home-country ones answer.
class MobileLab : public SessionsTest {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    SessionsTest::SetUp();
    ASSERT_TRUE(labctl::Reset());
    d.Timing.ReachTTL = 1h;
    d.Reach = [](const base::Context& ctx, std::span<const reach::Server> servers, bool, base::Duration timeout) {
      return reach::Check(ctx, nullptr, std::nullopt, std::nullopt, servers, timeout, labctl::CaPem());
    };
  }
  void TearDown() override {
    SessionsTest::TearDown();
    (void)labctl::Reset();
  }
  static void sendOutside(const std::string& name) {
    auto rule = [&](std::string type, json::Array answers) {
      return json::Value(
          json::Object{{"name", name}, {"type", std::move(type)}, {"answers", std::move(answers)}, {"times", 1000}});
    };
    ASSERT_TRUE(labctl::DnsScript(rule("A", json::Array{"192.0.2.1"})));
    ASSERT_TRUE(labctl::DnsScript(rule("AAAA", json::Array{})));
  }
};

TEST_F(MobileLab, WithOnlyHomeCountrySitesAnsweringTheRouteIsMobile) {
  for (const char* name : {"www.gstatic.com", "www.cloudflare.com", "www.wikipedia.org"}) sendOutside(name);
  start();
  auto mobile = profile("c", "192.0.2.30");
  mobile.CDN = true;
  login({profile("a", std::string(kDeadHost)), mobile});
  ASSERT_FALSE(connect("auto"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(s.profileId, "c");
  EXPECT_EQ(s.route, "mobile");
  EXPECT_TRUE(s.restricted);
}

TEST_F(MobileTest, TheRoundErrorNamesTheNetworkWhenNoMobileServerHelps) {
  struct {
    const char* verdict;
    const char* mobileMode;
    const char* code;
    const char* message;
  } cases[] = {
      {"restricted", "off", "restricted",
       "Мобильная сеть пропускает только российские сайты — включите «Мобильный интернет» в настройках."},
      {"offline", "auto", "offline", "Нет интернета: без VPN не открывается ни один сайт. Проверьте Wi-Fi или кабель."},
  };
  for (const auto& c : cases) {
    start();
    setMobileMode(c.mobileMode);
    setVerdict(c.verdict);
    login({profile("a", std::string(kDeadHost)), cdn("c", std::string(kDeadHost))});
    ASSERT_FALSE(connect("a"));
    auto s = waitStatus([](const ipc::Status& st) { return st.error && st.error->code != "xray_failed"; });
    ASSERT_TRUE(s.error) << c.verdict;
    EXPECT_EQ(s.error->code, c.code);
    EXPECT_EQ(s.error->message, c.message);
    EXPECT_EQ(s.route, "normal");
    svc->Close();
    svc.reset();
  }
}

TEST_F(MobileTest, ChecksAreSharedWithinANetworkAndAnOldNetworksCheckChangesNothing) {
  start();
  login({profile("a", "192.0.2.1")});
  hold = true;
  auto first = startReach(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(startReach(false), first) << "a running check is joined";
  EXPECT_EQ(startReach(true), first) << "even when forced";
  release->Fire();
  EXPECT_EQ(await(first), "restricted");
  EXPECT_EQ(startReach(false), first) << "a finished one is reused within its time";
  auto forced = startReach(true);
  EXPECT_NE(forced, first);
  EXPECT_EQ(await(forced), "restricted");
  EXPECT_EQ(checks.load(), 2);
  ASSERT_TRUE(waitFor([&] { return svc->Status().restricted; }));

  // A check that started before a network change finishes without touching the flags.
  {
    std::lock_guard lock(mu);
    release = std::make_shared<base::Signal>();
  }
  setVerdict("servers");
  auto old = startReach(true);
  svc->sessions().NewNetwork();
  EXPECT_NE(startReach(false), old) << "a new network starts its own check";
  release->Fire();
  EXPECT_EQ(await(old), "servers");
  EXPECT_FALSE(current(old));
}

TEST_F(MobileTest, MobileCandidatesAreOrderedByPing) {
  start();
  auto list = std::vector<CachedProfile>{profile("slow", "192.0.2.1"), profile("fast", "192.0.2.2"),
                                         profile("none", "192.0.2.3"), profile("dead", "192.0.2.4")};
  svc->sessions().StorePings({ipc::PingResult{.id = "dead", .verdict = "tcp"},
                              ipc::PingResult{.id = "slow", .ms = 120, .verdict = "ok"},
                              ipc::PingResult{.id = "fast", .ms = 40, .verdict = "ok"}});
  std::vector<std::string> ids;
  for (const auto& p : order(list)) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"fast", "slow", "none", "dead"}));
}

// A normal server connects after a check said that only home-country sites answer: the card of a restricted
// network goes with the connection, and a later check of the same kind does not bring it back while the server
// carries the traffic.
TEST_F(MobileTest, ANormalServerThatConnectsEndsTheRestrictedCard) {
  probeFails = true;
  start();
  setMobileMode("off");
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  ASSERT_TRUE(waitFor([&] { return svc->Status().restricted; }));
  rec.Clear();
  probeFails = false;
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(s.route, "normal");
  auto all = rec.Statuses();
  auto first = std::find_if(all.begin(), all.end(), [](const ipc::Status& st) { return st.state == "connected"; });
  ASSERT_NE(first, all.end());
  EXPECT_FALSE(first->restricted) << "the page showed the restricted card over a connected server";

  EXPECT_EQ(await(startReach(true)), "restricted");
  EXPECT_FALSE(svc->Status().restricted);
  for (const auto& st : rec.Statuses()) EXPECT_FALSE(st.state == "connected" && st.restricted);
}

// A network change while a normal server carries the traffic: its check says that only home-country sites answer,
// which the connected server disproves. When the server drops soon after, the round is steered by a check of its own,
// and the page gets the restricted-network card with the round's error, not the error alone.
TEST_F(MobileTest, AVerdictRefusedWhileConnectedDoesNotSteerTheNextRound) {
  auto& log = captureLog();
  start();
  setMobileMode("off");
  setVerdict("open");
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  const size_t before = log.Starting("проверка мимо туннеля").size();
  setVerdict("restricted");
  svc->OnNetworkChange();
  ASSERT_TRUE(waitFor([&] { return log.Starting("проверка мимо туннеля").size() > before; }));
  EXPECT_FALSE(svc->Status().restricted);
  rec.Clear();
  probeFails = true;
  auto s = waitStatus([](const ipc::Status& st) { return st.error && st.error->code == "restricted"; });
  ASSERT_TRUE(s.error);
  auto all = rec.Statuses();
  auto failed = std::find_if(all.begin(), all.end(),
                             [](const ipc::Status& st) { return st.error && st.error->code == "restricted"; });
  ASSERT_NE(failed, all.end());
  EXPECT_TRUE(failed->restricted) << "the round's error came without the restricted-network card";
  EXPECT_FALSE(failed->serversBlocked);
}

// A check that began on a restricted link ends after the move to another network, while the next server is tried:
// its verdict belongs to the old network, and the session stays on the normal route.
TEST_F(MobileTest, AVerdictOfTheLastNetworkTurnsNothingMobile) {
  hold = true;
  probeFails = true;
  d.Timing.ReadyAlt = 5s;
  std::atomic<int> probes{0};
  d.Probe = [this, &probes, probe = d.Probe](const base::Context& ctx, const std::string& addr, base::Duration t,
                                             ProbeDepth depth) {
    ++probes;
    return probe(ctx, addr, t, depth);
  };
  auto& log = captureLog();
  start();
  login({profile("a", std::string(kDeadHost)), profile("b", "192.0.2.2"), cdn("c", "192.0.2.30")});
  ASSERT_FALSE(connect("auto"));
  // The first server failed and its check runs; the second is being tried when the network changes.
  ASSERT_TRUE(waitFor([&] { return checks.load() >= 1 && svc->Status().profileId == "b"; }));
  svc->OnNetworkChange();
  release->Fire();
  ASSERT_TRUE(waitFor([&] { return !log.Starting("проверка мимо туннеля — по прошлой сети").empty(); }));
  // A few rounds of the start's polls, each of which looks at the check, before the server answers.
  const int seen = probes.load();
  ASSERT_TRUE(waitFor([&] { return probes.load() >= seen + 3; }));
  probeFails = false;
  auto st = waitState(ipc::state::kConnected);
  ASSERT_EQ(st.state, ipc::state::kConnected);
  EXPECT_EQ(st.profileId, "b");
  EXPECT_EQ(st.route, "normal");
  for (const auto& step : rec.Statuses()) EXPECT_NE(step.route, "mobile") << step.state;
}

// «Отключить» while a failed round waits for its check past the tunnel: the page sees «Отключаемся…» and then
// «Отключено», with no error of the round in between, and the stop applies the filters once.
TEST_F(MobileTest, ADisconnectDuringAFailedRoundShowsNoErrorOfIt) {
  hold = true;
  start();
  setKillSwitch(true);
  login({profile("a", std::string(kDeadHost))});
  ASSERT_FALSE(connect("a"));
  // The one server failed to start; its round waits for the check.
  ASSERT_TRUE(waitFor([&] { return checks.load() >= 1; }));
  rec.Clear();
  const size_t applied = engine->all().size();
  svc->sessions().Disconnect();
  EXPECT_EQ(rec.Sequence(), (std::vector<std::string>{"disconnecting", "disconnected"}));
  EXPECT_EQ(engine->all().size(), applied + 1) << "the filters were applied again by the ended round";
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
}

}  // namespace
}  // namespace app
