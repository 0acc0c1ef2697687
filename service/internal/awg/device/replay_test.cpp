// The receive window: each counter once, none too far behind, none past the limit.
#include "service/internal/awg/device/replay.hpp"

#include <gtest/gtest.h>

namespace awg::device {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Case {
    uint64_t counter;
    bool accepted;
  };
  const Case cases[] = {
      {0, true},
      {0, false},  // a repeat
      {5, true},
      {3, true},
      {3, false},  // out of order, then its repeat
      {8128, true},
      {0, false},  // 0 is now exactly at the edge and already seen
      {1, true},   // 8127 below the highest: still inside
      {9000, true},
      {871, false},
      {872, true},  // 8129 below is outside, 8128 below is inside
      {100000, true},
      {99999, true},
      {9000, false},  // a long jump clears the ring without reviving old ones
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},
      {UINT64_MAX, false},
  };
  ReplayWindow w;
  for (const auto& c : cases) EXPECT_EQ(w.Accept(c.counter), c.accepted) << c.counter;
}

TEST(ReplayWindow, BitsOfPassedBlocksAreCleared) {
  // After moving one ring's length ahead, the counters that share ring slots with old ones are new.
  ReplayWindow w;
  for (uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(w.Accept(c));
  EXPECT_TRUE(w.Accept(8192 + 64));
  for (uint64_t c = 8192 + 1; c < 8192 + 64; ++c) EXPECT_TRUE(w.Accept(c)) << c;
}

}  // namespace
}  // namespace awg::device
