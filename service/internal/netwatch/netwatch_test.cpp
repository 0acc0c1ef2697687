// The watcher's decisions: own adapters, one report per burst after the quiet time, nothing after Stop.
#include "service/internal/netwatch/netwatch.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace netwatch {
namespace {

using namespace std::chrono_literals;

TEST(Netwatch, OwnAliasIsTheNameAloneOrFollowedByASpace) {
  const struct {
    const char* alias;
    bool own;
  } cases[] = {{"Orvanta VPN", true},
               {"orvanta vpn", true},
               {"Orvanta VPN 2", true},
               {"Orvanta VPN2", false},
               {"Orvanta VPN ", false},
               {"Ethernet", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ownAlias(c.alias, "Orvanta VPN"), c.own) << c.alias;
  EXPECT_FALSE(ownAlias("Orvanta VPN", ""));
}

// A burst driven through the gate and the debouncer on a clock the test moves.
struct Rig {
  base::ManualClock clock;
  LUID tunnel = 0;
  std::set<LUID> ownNow;
  std::atomic<int> changes{0};
  OwnFilter own{[this] { return tunnel; }, [this](LUID l) { return ownNow.contains(l); }, clock};
  ChangeGate gate{own, [this] { ++changes; }};
  Debouncer deb{clock, 3s, [this] { gate.fire(); }};

  void notice(LUID l) {
    if (gate.event(l)) deb.Trigger();
  }
};

TEST(Netwatch, ABurstIsReportedOnceAfterItsLastChange) {
  Rig r;
  r.notice(7);
  r.clock.Advance(2s);
  r.notice(7);  // Wi-Fi back within the quiet time
  r.clock.Advance(2s);
  EXPECT_EQ(r.changes, 0);
  r.clock.Advance(1s);
  EXPECT_EQ(r.changes, 1);
  r.clock.Advance(10s);
  EXPECT_EQ(r.changes, 1);
}

TEST(Netwatch, OwnAdaptersCauseNoReport) {
  Rig r;
  r.tunnel = 9;
  r.notice(9);  // the session's tunnel
  r.ownNow = {5};
  r.notice(5);  // a loopback or tunnel interface, or one named as ours
  r.clock.Advance(5s);
  EXPECT_EQ(r.changes, 0);

  // An adapter that becomes known as own before the burst ends does not count either.
  r.ownNow = {};
  r.notice(6);
  r.ownNow = {6};
  r.clock.Advance(5s);
  EXPECT_EQ(r.changes, 0);
  EXPECT_TRUE(r.own.skip(9));  // remembered, though no longer the tunnel
}

TEST(Netwatch, TheRememberedSetPushesOutTheOldest) {
  base::ManualClock clock;
  OwnFilter own(nullptr, nullptr, clock);
  for (LUID l = 1; l <= kRememberedMax; ++l) {
    own.remember(l);
    clock.Advance(1s);
  }
  own.remember(100);
  EXPECT_EQ(own.remembered(), kRememberedMax);
  EXPECT_FALSE(own.skip(1));
  EXPECT_TRUE(own.skip(2));
  EXPECT_TRUE(own.skip(100));
}

TEST(Netwatch, NothingIsReportedAfterStop) {
  Rig r;
  r.notice(7);
  r.deb.Stop();
  r.clock.Advance(5s);
  r.notice(8);
  r.clock.Advance(5s);
  EXPECT_EQ(r.changes, 0);
}

TEST(Netwatch, WithoutACallbackNothingIsWatched) {
  auto w = Start(Options{});
  ASSERT_TRUE(w);
  (*w)->Stop();
  auto watching = Start(Options{.OnChange = [] {}});
  ASSERT_TRUE(watching) << watching.error().Message();
  (*watching)->Stop();
}

}  // namespace
}  // namespace netwatch
