// The main road on the lab's stand-in core, on both targets: connect in proxy mode past a dead server, download
// through the proxy, see the counters, lose the core and get it back, disconnect; and TUN mode reaching
// "connected".
#include <thread>

#include <gtest/gtest.h>

#include "core/health/ownproxy.hpp"
#include "core/health/socks.hpp"
#include "lab/testing/standin.hpp"
#include "lab/testing/testing.hpp"
#include "net/http/client.hpp"
#include "net/socket.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/standin_test.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {
namespace {

constexpr int kServerPort = 21300;
constexpr int kDeadPort = 21399;

// A server whose address takes every packet and answers none.
CachedProfile hangProfile(const std::string& id) {
  CachedProfile p = SocksProfile(id, 1080);
  std::string text = p.Config.text();
  text.replace(text.find("127.0.0.1"), 9, "203.0.113.20");
  p.Config = json::Raw::From(text).value();
  return p;
}

// A server whose template blocks the lab's first web host by its name, as a template's own block rules do.
CachedProfile blockingProfile(const std::string& id, int port) {
  CachedProfile p = SocksProfile(id, port);
  p.Config = json::Raw::From(R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[)"
                             R"({"address":"127.0.0.1","port":)" +
                             std::to_string(port) +
                             R"(}]}},{"tag":"block","protocol":"blackhole"}],"routing":{"rules":[)"
                             R"({"type":"field","domain":["full:h1.orvanta.test"],"outboundTag":"block"},)"
                             R"({"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})")
                 .value();
  return p;
}

// Live control whose next routing command the core refuses as it refuses a repeated rule tag: the real core, which
// drops its rules first and then refuses.
class RefusingLive : public LiveCore {
 public:
  explicit RefusingLive(std::shared_ptr<LiveCore> inner) : inner_(std::move(inner)) {}
  std::atomic<int> refuse{0};

  std::optional<xray::APIEndpoint> Endpoint() override { return inner_->Endpoint(); }
  base::Result<xray::Injected> Inject(std::string_view config, const xray::APIEndpoint& ep,
                                      int healthPort) const override {
    return inner_->Inject(config, ep, healthPort);
  }
  void Release(const xray::APIEndpoint& ep) const override { inner_->Release(ep); }
  base::Status AddOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return inner_->AddOutbounds(ctx, ep, body);
  }
  base::Status RemoveOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return inner_->RemoveOutbounds(ctx, ep, body);
  }
  base::Status Rules(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    if (refuse.load() > 0) {
      refuse.fetch_sub(1);
      return inner_->Rules(ctx, ep, kRoutingTheCoreRefuses);
    }
    return inner_->Rules(ctx, ep, body);
  }

 private:
  std::shared_ptr<LiveCore> inner_;
};

base::Result<size_t> download(const std::string& url) {
  http::Client client(
      {.dial = [](const base::Context& ctx, std::string_view,
                  std::string_view address) { return health::DialSocks(ctx, "127.0.0.1:10808", address); },
       .gzip = false});
  auto r = client.Do(base::Context::Background().WithTimeout(20s), {.url = url});
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail("HTTP " + std::to_string(r->status));
  return r->body.size();
}

class Road : public SessionsTest {
 protected:
  void SetUp() override {
    if (!labtest::InLab()) GTEST_SKIP() << "needs the sealed lab network";
    SessionsTest::SetUp();
    UseStandinCore(d, scratch.path());
    startServer(kServerPort);
  }
  void TearDown() override {
    SessionsTest::TearDown();
    for (auto& p : servers) static_cast<void>(p.Stop());
  }

  void startServer(int port) {
    auto p = StartServerCore(scratch.path(), port);
    ASSERT_TRUE(p) << p.error().Message();
    servers.push_back(std::move(*p));
  }
  ipc::Status statusCall() {
    auto reply = svc->Handle(base::Context::Background(), nullptr, "status", json::Raw());
    return json::Decode<ipc::Status>(reply.result.text()).value();
  }

  std::vector<xray::Proc> servers;
};

TEST_F(Road, ProxyModeCarriesTrafficAndSurvivesALostCore) {
  start();
  login({SocksProfile("dead", kDeadPort), SocksProfile("live", kServerPort)});
  ASSERT_FALSE(connect("auto", "proxy"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(s.profileId, "live");

  auto got = download("http://h1.orvanta.test/bytes/300000");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 300000u);
  int64_t first = 0;
  ASSERT_TRUE(waitFor([&] { return (first = statusCall().rxBytes) >= 300000; }));

  // A core that dies is replaced, and the counters carry on from where they were.
  auto killed = xray::KillStale(d.XrayPath);
  ASSERT_EQ(killed.first, 1u);
  ASSERT_TRUE(waitFor([&] { return rec.Saw(ipc::state::kReconnecting); }));
  s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  got = download("http://h1.orvanta.test/bytes/100000");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(waitFor([&] { return statusCall().rxBytes >= first + 100000; }));

  svc->sessions().Disconnect();
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
  EXPECT_FALSE(configLeft());
  EXPECT_EQ(pendingJournal(), 0u);
  EXPECT_FALSE(download("http://h1.orvanta.test/bytes/10"));
}

TEST_F(Road, TheOwnProxyCarriesTheSession) {
  // The real check, towards a page that the lab serves in place of the public trace page.
  d.ProxyCheck = [](const base::Context& ctx, health::ProxyCheck check, const health::ProxyTarget& target) {
    check.TraceURL = "http://h1.orvanta.test/bytes/10";
    return health::CheckProxy(ctx, check, target);
  };
  start();
  login({SocksProfile("live", kServerPort)});
  auto set = svc->Handle(base::Context::Background(), nullptr, "proxy.set",
                         json::Raw::From(R"({"type":"socks5","host":"203.0.113.50","port":1080})").value());
  ASSERT_FALSE(set.error) << set.error->message;
  auto tested = svc->Handle(base::Context::Background(), nullptr, "proxy.test", json::Raw());
  ASSERT_FALSE(tested.error) << tested.error->message;
  EXPECT_NE(tested.result.text().find(R"("ok":true)"), std::string::npos) << tested.result.text();

  ASSERT_FALSE(connect("own", "proxy"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(s.profileId, "own");
  // The subscription's server is gone: whatever arrives came through the user's proxy.
  ASSERT_TRUE(servers[0].Stop());
  auto got = download("http://h1.orvanta.test/bytes/200000");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 200000u);
  ASSERT_TRUE(waitFor([&] { return statusCall().rxBytes >= 200000; }));
  svc->sessions().Disconnect();
  EXPECT_FALSE(configLeft());
  EXPECT_EQ(pendingJournal(), 0u);
}

TEST_F(Road, TunModeConnects) {
  start();
  login({SocksProfile("live", kServerPort)});
  ASSERT_FALSE(connect("live", "tun"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(s.mode, "tun");
  svc->sessions().Disconnect();
  EXPECT_EQ(pendingJournal(), 0u);
}

TEST_F(Road, ServerSwitchesAndListChangesKeepTheCore) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  startServer(kServerPort + 1);
  start();
  login({SocksProfile("one", kServerPort), SocksProfile("two", kServerPort + 1), SocksProfile("dead", kDeadPort)});
  ASSERT_FALSE(connect("one"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  auto proc = currentProc();
  ASSERT_TRUE(proc);

  ASSERT_FALSE(connect("two"));
  auto s = waitStatus([](const ipc::Status& st) { return st.profileId == "two" && !st.switching; });
  EXPECT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(currentProc(), proc);
  EXPECT_EQ(svc->SettingsGet().lastProfileId, "two");
  // The first server goes away: traffic leaves through the second, in the same core.
  ASSERT_TRUE(servers[0].Stop());
  auto got = download("http://h1.orvanta.test/bytes/1000");
  EXPECT_TRUE(got) << got.error().Message();

  // A server that does not answer leaves everything as it was and says so.
  ASSERT_FALSE(connect("dead"));
  s = waitStatus([](const ipc::Status& st) { return st.switchFailed.has_value(); });
  ASSERT_TRUE(s.switchFailed);
  EXPECT_EQ(s.switchFailed->profileId, "dead");
  EXPECT_EQ(s.profileId, "two");
  EXPECT_FALSE(s.switching);
  EXPECT_EQ(currentProc(), proc);
  EXPECT_EQ(svc->SettingsGet().lastProfileId, "two");
  got = download("http://h1.orvanta.test/bytes/1000");
  EXPECT_TRUE(got) << got.error().Message();

  // A changed program list reaches the same core too.
  ipc::SettingsPatch lists;
  lists.bypassProcesses = std::vector<std::string>{"Telegram.exe"};
  ASSERT_TRUE(svc->SettingsSet(lists));
  EXPECT_FALSE(svc->Status().settingsPending);
  EXPECT_EQ(currentProc(), proc);
  EXPECT_TRUE(download("http://h1.orvanta.test/bytes/1000"));
  EXPECT_EQ(appliedLists().bypass, "Telegram.exe");
}

// A server whose configuration the builder refuses is never switched to live, and the log gives the reason in the
// words every live change uses.
TEST_F(Road, ASwitchWhoseConfigurationIsNotBuiltSaysSo) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  auto build = d.Build;
  d.Build = [build](std::string_view host, const xcfg::Options& o) -> base::Result<std::string> {
    if (host.find(std::to_string(kServerPort + 1)) != std::string_view::npos) {
      return base::Fail("outbound proxy: unknown protocol");
    }
    return build(host, o);
  };
  start();
  login({SocksProfile("one", kServerPort), SocksProfile("two", kServerPort + 1)});
  ASSERT_FALSE(connect("one"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  auto& log = captureLog();
  static_cast<void>(connect("two"));
  EXPECT_EQ(log.Starting("смена сервера — с перезапуском ядра"),
            std::vector<std::string>{"смена сервера — с перезапуском ядра why=конфиг не собран"})
      << log.Text();
}

TEST_F(Road, TheLastChoiceWinsWhileASwitchRollsBack) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  d.Timing.SwitchCheck = 2s;
  d.Timing.ProbeTimeout = 2s;
  startServer(kServerPort + 1);
  start();
  login({SocksProfile("one", kServerPort), SocksProfile("two", kServerPort + 1), hangProfile("hang")});
  ASSERT_FALSE(connect("one"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);

  // "hang" is being checked when "two" is chosen, and "hang" again before the check gives up.
  ASSERT_FALSE(connect("hang"));
  ASSERT_TRUE(waitFor([&] { return switchTarget() == "hang"; }));
  ASSERT_FALSE(connect("two"));
  ASSERT_FALSE(connect("hang"));
  auto s = waitStatus([](const ipc::Status& st) { return st.switchFailed.has_value() && !st.switching; }, 30s);
  ASSERT_TRUE(s.switchFailed);
  EXPECT_EQ(s.switchFailed->profileId, "hang");
  EXPECT_EQ(s.profileId, "one");
}

// A list edit that the core refuses has cost it every rule: the template's block rule comes back with the routing
// the core ran, or with a new core when the core refuses that too.
TEST_F(Road, ARefusedListEditGivesTheCoreItsRulesBack) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  auto live = std::make_shared<RefusingLive>(d.Live);
  d.Live = live;
  start();
  login({blockingProfile("one", kServerPort)});
  ASSERT_FALSE(connect("one"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  auto proc = currentProc();
  EXPECT_FALSE(download("http://h1.orvanta.test/bytes/10")) << "the template blocks it";

  auto& log = captureLog();
  live->refuse = 1;
  ipc::SettingsPatch lists;
  lists.bypassProcesses = std::vector<std::string>{"Telegram.exe"};
  ASSERT_TRUE(svc->SettingsSet(lists));
  ASSERT_TRUE(waitFor([&] { return svc->Status().settingsPending; }));
  EXPECT_EQ(log.Starting("списки программ и игр на ходу не применены").size(), 1u) << log.Text();
  EXPECT_EQ(currentProc(), proc);
  EXPECT_FALSE(download("http://h1.orvanta.test/bytes/10")) << "the block rule is back";
  EXPECT_TRUE(download("http://203.0.113.30/bytes/10")) << "and the server carries the rest";

  // The core refuses the rules it ran as well: a new core brings them back.
  live->refuse = 2;
  lists.bypassProcesses = std::vector<std::string>{"Telegram.exe", "Steam.exe"};
  ASSERT_TRUE(svc->SettingsSet(lists));
  ASSERT_TRUE(waitFor([&] { return currentProc() && currentProc() != proc; }));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_FALSE(download("http://h1.orvanta.test/bytes/10"));
  EXPECT_EQ(appliedLists().bypass, std::string("Telegram.exe") + '\0' + "Steam.exe");
}

// Server choices while list edits land: the switch's first look at the running core's options and the edits that
// replace them run on different threads, and end on a core that carries traffic. First a list edit is made while a
// choice that has just read the options builds its trial configuration, held until the edit is done.
TEST_F(Road, ServerChoicesAndListEditsMeet) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  // The hold's flags are read and written without ordering where the choice's thread writes them, so that the
  // edit's thread learns nothing of what the choice did before.
  struct Hold {
    std::atomic<bool> next{false};
    std::atomic<bool> building{false};
    std::atomic<bool> go{false};
  };
  auto hold = std::make_shared<Hold>();
  d.Build = [hold, build = d.Build](std::string_view host, const xcfg::Options& o) -> base::Result<std::string> {
    if (hold->next.exchange(false, std::memory_order_relaxed)) {
      hold->building.store(true, std::memory_order_relaxed);
      for (int i = 0; i < 2000 && !hold->go.load(); ++i) std::this_thread::sleep_for(5ms);
    }
    return build(host, o);
  };
  startServer(kServerPort + 1);
  start();
  login({SocksProfile("one", kServerPort), SocksProfile("two", kServerPort + 1)});
  ASSERT_FALSE(connect("one"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);

  hold->next = true;
  std::thread choice([&] { EXPECT_FALSE(connect("two")); });
  EXPECT_TRUE(waitFor([&] { return hold->building.load(std::memory_order_relaxed); }));
  ipc::SettingsPatch tool;
  tool.bypassProcesses = std::vector<std::string>{"tool.exe"};
  EXPECT_TRUE(svc->SettingsSet(tool));
  hold->go = true;
  choice.join();
  auto s = waitStatus([](const ipc::Status& st) {
    return st.state == ipc::state::kConnected && st.profileId == "two" && !st.switching;
  });
  EXPECT_EQ(s.profileId, "two");
  EXPECT_EQ(appliedLists().bypass, "tool.exe");

  std::thread edits([&] {
    for (int i = 0; i < 40; ++i) {
      ipc::SettingsPatch lists;
      lists.bypassProcesses = std::vector<std::string>{"tool" + std::to_string(i) + ".exe"};
      EXPECT_TRUE(svc->SettingsSet(lists));
    }
  });
  for (int i = 0; i < 40; ++i) static_cast<void>(connect(i % 2 == 0 ? "two" : "one"));
  edits.join();
  s = waitStatus([](const ipc::Status& st) {
    return st.state == ipc::state::kConnected && st.profileId == "one" && !st.switching;
  });
  EXPECT_EQ(s.profileId, "one");
  EXPECT_TRUE(download("http://h1.orvanta.test/bytes/1000"));
}

}  // namespace
}  // namespace app
