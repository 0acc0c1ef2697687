// The captive-portal window: who may open it, what the filters allow while it is open, and the ways it ends.
#include <gtest/gtest.h>

#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/mark.hpp"

namespace app {
namespace {

class PortalWindow : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    d.Timing.PortalPoll = 10ms;
    d.Portal = [this](const base::Context&, bool, base::Duration) {
      ++checks;
      return portal::Result{networkOpen ? "open" : "login", networkOpen ? 200 : 302};
    };
  }
  std::optional<ipc::ErrorInfo> open(int64_t& until) { return svc->sessions().OpenPortal(until); }
  std::atomic<bool> networkOpen{false};
  std::atomic<int> checks{0};
};

TEST_F(PortalWindow, OpensOnlyForASessionThatCannotConnect) {
  start();
  login({profile("a", "192.0.2.1")});
  int64_t until = 0;
  EXPECT_EQ(open(until)->message, "VPN выключен — войдите в сеть Wi-Fi в браузере как обычно.");
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_EQ(open(until)->message, "VPN уже подключён — интернет есть.");
}

TEST_F(PortalWindow, TheWindowOpensTheFiltersUntilTheNetworkLetsThrough) {
  probeFails = true;  // the Wi-Fi's sign-in page holds everything back
  start();
  login({profile("a", "192.0.2.1")});
  setKillSwitch(true);
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_TRUE(waitFor([&] { return runner->started() >= 1; }));

  int64_t until = 0;
  ASSERT_FALSE(open(until));
  EXPECT_GT(until, 0);
  auto s = svc->Status();
  ASSERT_TRUE(s.portal);
  EXPECT_EQ(s.portal->state, "open");
  EXPECT_EQ(s.portal->until, until);
  auto p = engine->now();
  EXPECT_TRUE(p.Portal && p.Block && p.BlockIPv6);
  EXPECT_FALSE(p.BlockOutsideDNS);
  EXPECT_TRUE(runner->last()->stopped);
  int64_t again = 0;
  ASSERT_FALSE(open(again));
  EXPECT_EQ(again, until);

  // A sign-in page keeps it open; the first open answer ends it, and the session tries again with the filters
  // as they were.
  ASSERT_TRUE(waitFor([&] { return checks >= 2; }));
  EXPECT_TRUE(engine->now().Portal);
  networkOpen = true;
  probeFails = false;
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  p = engine->now();
  EXPECT_FALSE(p.Portal);
  EXPECT_TRUE(p.BlockOutsideDNS);
  EXPECT_FALSE(svc->Status().portal);
}

TEST_F(PortalWindow, DoneEndsTheWindowAtOnce) {
  d.Portal = nullptr;
  probeFails = true;
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_TRUE(waitFor([&] { return runner->started() >= 1; }));
  int64_t until = 0;
  ASSERT_FALSE(open(until));
  size_t before = runner->started();
  svc->sessions().ClosePortal();
  ASSERT_TRUE(waitFor([&] { return !engine->now().Portal && runner->started() > before; }));
  svc->sessions().Disconnect();
  EXPECT_FALSE(svc->Status().portal);
}

// The window keeps the session's mark alive while the sign-in page holds the network, though its probes answer
// every few milliseconds: a service that ends in the window's last minutes still finds a recent mark at its start.
TEST_F(PortalWindow, TheWindowKeepsTheMarkAlive) {
  d.Timing.MarkAliveEvery = 100ms;
  probeFails = true;
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_TRUE(waitFor([&] { return runner->started() >= 1; }));
  int64_t until = 0;
  ASSERT_FALSE(open(until));
  const std::string path = files::Join(scratch.path(), "session-mark.json");
  auto aliveAt = [&]() -> int64_t {
    auto m = loadSessionMark(path);
    return m && *m ? (*m)->aliveAt : 0;
  };
  const int64_t opened = aliveAt();
  ASSERT_GT(opened, 0);
  // Seconds are the mark's unit: two of them apart, it was kept alive more than once.
  ASSERT_TRUE(waitFor([&] { return aliveAt() >= opened + 2; })) << "the mark aged through the window";
  auto st = svc->Status();
  ASSERT_TRUE(st.portal);
  EXPECT_EQ(st.portal->state, "open");
  EXPECT_GT(checks.load(), 10) << "the probes kept answering meanwhile";
}

}  // namespace
}  // namespace app
