// The games channel inside a VPN session: a TUN core that routes games through the VPN gets the bridge and its
// fallback inbound, the status shows the channel while a tunnel carries new flows, and the bridge ends with its
// session.
#include <gtest/gtest.h>

#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/lab_test.hpp"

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
  EXPECT_NE(log->Text().find("AmneziaWG для игр получен — перезапуск ядра с мостом"), std::string::npos) << log->Text();
}

}  // namespace
}  // namespace app
