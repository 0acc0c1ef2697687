// The delay estimator's arithmetic, the probe's bytes and answers, burst medians and the counters' read-back.
#include "service/internal/awg/probe.hpp"

#include <gtest/gtest.h>

namespace awg {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RttStat, AveragesTheFirst32SamplesThenWeighsEachNewOneA32nd) {
  rttStat r;
  r.add(milliseconds(100));
  EXPECT_EQ(r.srtt, milliseconds(100));
  EXPECT_EQ(r.rttvar, milliseconds(50));
  r.add(milliseconds(40));  // k = 2: rttvar from the old srtt
  EXPECT_EQ(r.rttvar, milliseconds(55));
  EXPECT_EQ(r.srtt, milliseconds(70));

  rttStat steady;
  for (int i = 0; i < 32; ++i) steady.add(milliseconds(10));
  steady.add(milliseconds(330));  // k stays 32: (330 - 10) / 32
  EXPECT_EQ(steady.srtt, milliseconds(20));
  EXPECT_EQ(steady.n, 33);

  rttStat odd;
  odd.add(nanoseconds(3));
  odd.add(nanoseconds(0));  // divisions truncate toward zero
  EXPECT_EQ(odd.srtt, nanoseconds(2));
  EXPECT_EQ(odd.rttvar, nanoseconds(2));
}

TEST(RttStat, LossRisesAndFallsByA64th) {
  rttStat r;
  r.lost();
  EXPECT_DOUBLE_EQ(r.loss, 1.0 / 64);
  r.answered();
  EXPECT_DOUBLE_EQ(r.loss, 1.0 / 64 - 1.0 / 64 / 64);
}

TEST(Probe, IsAQueryForTheRootsServersAndMatchesOnlyItsAnswer) {
  auto q = probeQuery(0x1234);
  const std::array<uint8_t, 17> want{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  EXPECT_EQ(q, want);

  std::vector<uint8_t> answer(q.begin(), q.end());
  answer[2] |= 0x80;
  EXPECT_TRUE(isProbeAnswer(answer, 0x1234));
  EXPECT_FALSE(isProbeAnswer(q, 0x1234));  // no response flag
  EXPECT_FALSE(isProbeAnswer(answer, 0x1235));
  EXPECT_FALSE(isProbeAnswer(std::span(answer).first(11), 0x1234));
  EXPECT_EQ(burstID(3), 0xB003);
}

TEST(Probe, BurstTakesTheUpperMiddleSample) {
  auto ms = [](std::initializer_list<int> v) {
    std::vector<base::Duration> out;
    for (int x : v) out.push_back(milliseconds(x));
    return out;
  };
  auto five = burstMedian(ms({50, 10, 40, 20, 30}));
  EXPECT_EQ(five.median, milliseconds(30));
  EXPECT_EQ(five.answers, 5);
  auto four = burstMedian(ms({40, 10, 30, 20}));
  EXPECT_EQ(four.median, milliseconds(30));
  EXPECT_EQ(four.answers, 4);
  EXPECT_EQ(burstMedian({}).answers, 0);
}

TEST(ParseStats, KeepsOnlyWellFormedCounters) {
  auto s = parseStats(
      "private_key=aa\npublic_key=bb\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
      "rx_bytes=12345678901234567890\ntx_bytes=77\ntx_bytes=78\n");
  EXPECT_EQ(s.Hs, 1700000000LL * 1000000000 + 5);
  EXPECT_EQ(s.Rx, 0u);   // 20 digits
  EXPECT_EQ(s.Tx, 78u);  // the later line holds
  EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(s.LastHandshake.time_since_epoch()).count() / 1000, s.Hs / 1000);

  auto none = parseStats("last_handshake_time_sec=0\nlast_handshake_time_nsec=0\nrx_bytes=-1\ntx_bytes=1x\n");
  EXPECT_EQ(none.Hs, 0);
  EXPECT_EQ(none.LastHandshake, base::WallTime{});
  EXPECT_EQ(none.Rx + none.Tx, 0u);
}

}  // namespace
}  // namespace awg
