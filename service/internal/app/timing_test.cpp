/*
 * Checks how WithDefaults fills a Timing: unset members take the defaults, negative ones do too
 * except GamesOnlyEvery, and positive ones stay.
 */
#include "service/internal/app/timing.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(Timing, AllZeroYieldsExactlyTheDefaults) {
  // Comparing whole structs also catches a member that has a non-zero default but is forgotten in
  // WithDefaults.
  EXPECT_EQ(Timing{}.WithDefaults(), Timing::Defaults());
  EXPECT_EQ(Timing::Defaults().RefreshEvery, 6h);
  EXPECT_EQ(Timing::Defaults().ReadyProbeTimeout, 3500ms);
  EXPECT_EQ(Timing::Defaults().AWGOff, 1h);
}

TEST(Timing, NegativeValuesTakeDefaultsButTheGamesOnlyTickStaysOff) {
  Timing t;
  t.ReadyTimeout = -1s;
  t.GamesOnlyEvery = -1s;
  t.IdleBytes = 0;
  t.NetRecheck = -3;
  t.GamesOnlyMaxFails = 0;
  t.StatsEvery = 7s;
  Timing d = t.WithDefaults();
  EXPECT_EQ(d.ReadyTimeout, 20s);
  EXPECT_EQ(d.GamesOnlyEvery, -1s);
  EXPECT_EQ(d.IdleBytes, 16384);
  EXPECT_EQ(d.NetRecheck, 2);
  EXPECT_EQ(d.GamesOnlyMaxFails, 4);
  EXPECT_EQ(d.StatsEvery, 7s);
}

}  // namespace
}  // namespace app
