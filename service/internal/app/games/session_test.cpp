// The games channel inside a VPN session: a TUN core that routes games through the VPN gets the bridge and its
// fallback inbound, the status shows the channel while a tunnel carries new flows, and the bridge ends with its
// session.
#include <gtest/gtest.h>

#include "core/health/health.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/lab_test.hpp"
#include "service/internal/xray/stats.hpp"

namespace app {
namespace {

class GamesSession : public GamesLabTest {
 protected:
  void SetUp() override {
    GamesLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // These tests are about a session's core: the games-only mode, which would own the bridge before it, stays off.
    d.Timing.GamesOnlyEvery = -1s;
  }
  void begin(bool gameMode = true) {
    start();
    login({profile("live", "192.0.2.2")});
    svc->login().SetToken(std::string(64, 'd'));
    ASSERT_TRUE(svc->SettingsSet(
        ipc::SettingsPatch{.gameMode = gameMode, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
  }
  // Backend calls of a connected TUN session go past the stand-in core, which carries none.
  void backendPastTheCore() {
    d.DirectDial = [](const base::Context& ctx, std::string_view address, bool) {
      return health::PlainDialer()(ctx, "tcp", address);
    };
  }
  std::string coreConfig() {
    auto p = runner->last();
    return p ? p->config : "";
  }
};

TEST_F(GamesSession, ATunCoreRoutesGamesToTheBridge) {
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  begin();
  ASSERT_FALSE(connect("live", "tun"));
  auto st = waitState("connected");
  ASSERT_EQ(st.state, "connected");
  const std::string config = coreConfig();
  EXPECT_TRUE(xcfg::UsesGameBridge(config));
  EXPECT_NE(config.find("bridge-user"), std::string::npos);
  EXPECT_EQ(bridge->starts, 1);
  EXPECT_EQ(bridge->ids, (std::vector<std::string>{"de-1", "pl-1"}));

  // The status shows the channel only while a tunnel is selected.
  EXPECT_FALSE(svc->Status().gamesAwg);
  bridge->Selected(true);
  EXPECT_TRUE(svc->Status().gamesAwg);
  bridge->Selected(false);
  EXPECT_FALSE(svc->Status().gamesAwg);

  svc->sessions().Disconnect();
  EXPECT_TRUE(waitFor([&] { return !bridge->running; }));
  EXPECT_FALSE(svc->games().State().sess);
}

TEST_F(GamesSession, AProxyModeCoreLeavesTheBridgeOff) {
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  begin();
  ASSERT_FALSE(connect("live", "proxy"));  // games are routed in TUN mode only
  ASSERT_EQ(waitState("connected").state, "connected");
  EXPECT_FALSE(xcfg::UsesGameBridge(coreConfig()));
  EXPECT_EQ(bridge->starts, 0);
}

// Game mode turned on changes nothing else of the core's routing that would restart it: the held configuration does.
TEST_F(GamesSession, GamesNewlyThroughTheVPNRestartTheCoreWithTheBridge) {
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  begin(false);
  // The list of servers keeps the configuration it obtained (the stand-in core carries no backend calls).
  auto listed = svc->games().Servers(base::Context::Background().WithTimeout(30s), false);
  EXPECT_TRUE(listed.available) << listed.reason;
  ASSERT_TRUE(svc->games().Have());
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState("connected").state, "connected");
  EXPECT_FALSE(xcfg::UsesGameBridge(coreConfig()));
  EXPECT_EQ(bridge->starts, 0);

  auto log = std::make_shared<LogCopy>();
  base::SetLogSink(log);
  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameMode = true}));
  ASSERT_TRUE(waitFor([&] { return runner->started() == 2 && svc->Status().state == "connected"; }));
  EXPECT_TRUE(xcfg::UsesGameBridge(coreConfig()));
  EXPECT_EQ(bridge->starts, 1);
  base::SetLogSink(nullptr);
  EXPECT_NE(log->Text().find("игровой режим ставит или снимает мост AmneziaWG — перезапуск ядра"), std::string::npos)
      << log->Text();
}

// A core that cannot be edited live keeps the lists it was built with, games off; games now routed through the VPN
// with no configuration held still get one asked for, and the core restarts with the bridge once it arrives.
TEST_F(GamesSession, GamesNewlyThroughTheVPNOnACoreWithoutLiveControlFetchAndRestart) {
  backendPastTheCore();
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  begin(false);
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState("connected").state, "connected");
  ASSERT_FALSE(svc->games().Have());
  EXPECT_FALSE(xcfg::UsesGameBridge(coreConfig()));

  auto log = std::make_shared<LogCopy>();
  base::SetLogSink(log);
  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameMode = true}));
  const bool restarted = waitFor([&] {
    return runner->started() == 2 && xcfg::UsesGameBridge(coreConfig()) && svc->Status().state == "connected";
  });
  base::SetLogSink(nullptr);
  EXPECT_TRUE(restarted) << "starts: " << runner->started() << "\n" << log->Text();
  EXPECT_TRUE(svc->games().Have());
  EXPECT_EQ(bridge->starts, 1);
  EXPECT_FALSE(svc->Status().settingsPending);
  EXPECT_NE(log->Text().find("AmneziaWG для игр получен — перезапуск ядра с мостом"), std::string::npos) << log->Text();
}

// Live control of the fake cores: every command succeeds, and one routing install can be held at the gate.
class GatedLive final : public LiveCore {
 public:
  std::optional<xray::APIEndpoint> Endpoint() override { return xray::APIEndpoint{"127.0.0.1:1", "", true}; }
  base::Result<xray::Injected> Inject(std::string_view config, const xray::APIEndpoint& ep,
                                      int healthPort) const override {
    return xray::InjectAPI(config, ep, healthPort);
  }
  void Release(const xray::APIEndpoint&) const override {}
  base::Status AddOutbounds(const base::Context&, const xray::APIEndpoint&, std::string_view) override {
    return base::Ok();
  }
  base::Status RemoveOutbounds(const base::Context&, const xray::APIEndpoint&, std::string_view) override {
    return base::Ok();
  }
  base::Status Rules(const base::Context&, const xray::APIEndpoint&, std::string_view) override {
    if (hold.exchange(false)) {
      held.Fire();
      release.Wait();
    }
    return base::Ok();
  }
  std::atomic<bool> hold{false};  // the next install waits for release
  base::Signal held, release;
};

// A server that a running core can be switched to live: its routing ends in a rule that sends everything to its
// exit.
CachedProfile switchable(const std::string& id, const std::string& host) {
  CachedProfile p = profile(id, host);
  p.Config =
      json::Raw::From(R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":")" + host +
                      R"(","port":1080}]}}],"routing":{"rules":[{"type":"field","network":"tcp,udp",)"
                      R"("outboundTag":"proxy"}]}})")
          .value();
  return p;
}

// Games turned to the VPN while a live server switch to "next" holds the core's edit lock.
class GamesDuringASwitch : public GamesSession {
 protected:
  void SetUp() override {
    GamesSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d.Live = live;
    backendPastTheCore();
    begin(false);
    login({switchable("live", "192.0.2.2"), switchable("next", "192.0.2.3")});
    ASSERT_FALSE(connect("live", "tun"));
    ASSERT_EQ(waitState("connected").state, "connected");
    ASSERT_FALSE(svc->games().Have());
    live->hold = true;
    ASSERT_FALSE(connect("next", "tun"));
    ASSERT_TRUE(live->held.WaitFor(20s));
  }
  // Games turned on while the switch holds the edit; the channel asks for its configuration at once, which the
  // backend answers with this.
  void gamesOn(int status, std::string answer) {
    AnswerAWG(status, std::move(answer));
    ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameMode = true}));
  }
  // The switch goes on; true once the core runs again with the bridge.
  bool releasedToTheBridge() {
    live->release.Fire();
    return waitFor([&] { return runner->started() == 2 && xcfg::UsesGameBridge(coreConfig()); });
  }
  std::shared_ptr<GatedLive> live = std::make_shared<GatedLive>();
};

// The games channel's configuration, asked for at once, restarts the core with the bridge once the switch is done.
TEST_F(GamesDuringASwitch, StillGetTheBridge) {
  gamesOn(200, AWGConfigAnswer(mine, mine));
  EXPECT_TRUE(releasedToTheBridge()) << "starts: " << runner->started();
  EXPECT_EQ(svc->Status().profileId, "next");
}

// The channel's own ask is refused for a while, and the list of servers brings the configuration before the switch
// ends: the drained edit finds that the core must restart with the bridge, and says so once.
TEST_F(GamesDuringASwitch, AConfigurationMeanwhileMakesTheDrainedEditRestartAndSaySo) {
  gamesOn(429, R"({"ok":false,"error":"rate_limited"})");
  ASSERT_TRUE(waitFor([&] { return svc->games().Denied(); }));
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  ASSERT_TRUE(svc->games().Servers(base::Context::Background().WithTimeout(30s), false).available);
  auto log = std::make_shared<LogCopy>();
  base::SetLogSink(log);
  EXPECT_TRUE(releasedToTheBridge()) << "starts: " << runner->started();
  base::SetLogSink(nullptr);
  const std::string said = "игровой режим ставит или снимает мост AmneziaWG — перезапуск ядра";
  const std::string text = log->Text();
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(text.find(said), text.rfind(said)) << text;
}

}  // namespace
}  // namespace app
