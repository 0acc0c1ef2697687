// The captive-portal window of the shipped program on a network that asks the user to sign in: what the session
// knows of that network once the window has ended.
#include "service/cmd/kvelo-svc/wiring/wired_test.hpp"

namespace svc {
namespace {

constexpr std::string_view kSignIn = "Сеть Wi-Fi просит войти";

// A sign-in changes what the network lets through: once the window has ended, the next failed round checks the
// network afresh instead of taking the portal from the check kept for a minute, and no longer says to sign in.
TEST_F(Wired, AfterTheSignInWindowTheNetworkIsCheckedAfresh) {
  start();
  login();
  connect("proxy");
  // The network turns into a portal that lets nothing through: the session loses its server, and the check after
  // the failed round sees the portal.
  ASSERT_TRUE(labctl::Network(/*captive=*/true, /*vpn=*/false));
  auto portalSeen = [&] { return status({"portal", "state"}) == "detected"; };
  ASSERT_TRUE(eventually(portalSeen, 120s)) << json::Write(call("status"));
  EXPECT_EQ(status({"error", "title"}), kSignIn);
  const auto checkedAt = std::chrono::steady_clock::now();
  const size_t checks = logCount("проверка мимо туннеля");

  json::Value opened = call("portal.open");
  ASSERT_FALSE(textAt(opened, {"result", "until"}).empty()) << json::Write(opened);
  EXPECT_EQ(status({"portal", "state"}), "open");
  // The user signs in: the portal lets the computer into the internet, which still blocks the VPN server.
  ASSERT_TRUE(labctl::Network(/*captive=*/false, /*vpn=*/false));
  ASSERT_TRUE(eventually([&] { return logHas("вход в сеть Wi-Fi закончен"); }, 30s));
  EXPECT_TRUE(logHas("сеть пустила в интернет"));

  // Well within the minute that the check before the window is kept for (it ran a few seconds before the portal
  // showed): only a forgotten one is asked again.
  ASSERT_TRUE(eventually([&] { return logCount("проверка мимо туннеля") > checks; }, 50s));
  EXPECT_LT(std::chrono::steady_clock::now() - checkedAt, 50s);
  EXPECT_TRUE(logHas("portal=\"open (OK)\""));
  // The round's own failure stands: the server does not answer.
  auto serverFailed = [&] { return status({"error", "code"}) == "xray_failed"; };
  EXPECT_TRUE(eventually(serverFailed)) << json::Write(call("status"));
  EXPECT_NE(status({"error", "title"}), kSignIn);
  EXPECT_TRUE(status({"portal"}).empty()) << json::Write(call("status"));
  EXPECT_EQ(call("disconnect").Find("error"), nullptr);
}

// Without the core's program the session waits in "error" until the user acts. The portal press that comes while a
// restart is queued for it (the subscription changed meanwhile) still opens the window at once.
TEST_F(Wired, ThePortalPressDuringAMissingCoreWaitIsAnsweredWithARestartQueued) {
  // The server's name gets no answer: the core's start waits out its look-up, the time for both to queue.
  ASSERT_TRUE(labctl::DnsScript(json::Object{{"name", "vpn.orvanta.test"}, {"drop", true}}));
  run().Start({"-xray", files::Join(run().data() + "-none", "xray.exe")});
  login();
  ASSERT_EQ(call("connect", R"({"profileId":"auto","mode":"proxy"})").Find("error"), nullptr);
  ASSERT_TRUE(eventually([&] { return !status({"profileId"}).empty(); })) << json::Write(call("status"));

  json::Value refreshed = call("profiles.refresh");
  ASSERT_EQ(refreshed.Find("error"), nullptr) << json::Write(refreshed);
  json::Value opened = call("portal.open");
  EXPECT_EQ(opened.Find("error"), nullptr) << json::Write(opened);
  EXPECT_FALSE(textAt(opened, {"result", "until"}).empty()) << json::Write(opened);
  EXPECT_TRUE(logHas("Не найдены файлы программы")) << json::Write(call("status"));
  EXPECT_EQ(call("disconnect").Find("error"), nullptr);
}

}  // namespace
}  // namespace svc
