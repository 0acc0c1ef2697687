// The tunnel rules on a driven time: liveness from counters, penalties and their judgement, scores, and the choice
// with its holds, hysteresis, provisional picks and releases.
#include "service/internal/awg/health.hpp"

#include <gtest/gtest.h>

namespace awg {
namespace {

const Tuning kT;
const base::TimePoint kStart = base::TimePoint{} + 1000h;

// An up tunnel whose delay is d with no variation, from `samples` samples.
entry upAt(std::string id, base::Duration d, int samples = 12) {
  entry e;
  e.id = std::move(id);
  e.up = true;
  e.rtt.srtt = d;
  e.rtt.n = samples;
  return e;
}

TEST(Liveness, HandshakesAndUnansweredSending) {
  liveness l;
  auto at = [](int s) { return kStart + std::chrono::seconds(s); };
  EXPECT_FALSE(l.observe(at(0), kT, {}).up);  // no handshake yet

  tunnelStats st{1, {}, 100, 100};
  EXPECT_TRUE(l.observe(at(1), kT, st).up);
  // Sending without receiving: a probe is due after 3 s and every 4 s, and the tunnel is down 12 s into probing.
  st.Tx = 200;
  EXPECT_FALSE(l.observe(at(2), kT, st).probe);
  auto r = l.observe(at(5), kT, st);
  EXPECT_TRUE(r.up && r.probe);
  EXPECT_FALSE(l.observe(at(8), kT, st).probe);
  EXPECT_TRUE(l.observe(at(9), kT, st).probe);
  EXPECT_TRUE(l.observe(at(16), kT, st).up);
  EXPECT_FALSE(l.observe(at(17), kT, st).up);
  // An answer ends the probing at once.
  st.Rx = 300;
  r = l.observe(at(18), kT, st);
  EXPECT_TRUE(r.up && !r.probe);
  // No new handshake for 180 s: down.
  EXPECT_TRUE(l.observe(at(181), kT, st).up);
  EXPECT_FALSE(l.observe(at(182), kT, st).up);
}

TEST(Penalty, DecaysCapsAndScores) {
  entry e = upAt("a", 40ms);
  e.addPenalty(kStart, kT.failPenalty, kT);
  EXPECT_EQ(e.penalty(kStart, kT), 150ms);
  EXPECT_EQ(e.penalty(kStart + 2h, kT), 75ms);
  e.addPenalty(kStart, kT.failPenalty, kT);
  e.addPenalty(kStart, kT.failPenalty, kT);
  e.addPenalty(kStart, kT.failPenalty, kT);
  EXPECT_EQ(e.penalty(kStart, kT), 450ms);

  // Loss above 5 % costs a second per unit, truncated to whole nanoseconds; no sample costs a second.
  entry lossy = upAt("b", 30ms);
  lossy.rtt.rttvar = 5ms;
  lossy.rtt.loss = 0.15;
  EXPECT_EQ(lossy.score(kStart, kT), std::chrono::nanoseconds(99'999'999) + 40ms);
  EXPECT_EQ(upAt("c", 30ms, 0).score(kStart, kT), 1s);

  // A loss episode starts at 10 % (100 ms), and ends only below 4 %.
  EXPECT_TRUE(lossEpisodeStep(lossy, kStart, kT));
  EXPECT_FALSE(lossEpisodeStep(lossy, kStart, kT));
  lossy.rtt.loss = 0.05;
  lossEpisodeStep(lossy, kStart, kT);
  EXPECT_TRUE(lossy.lossHigh);
  lossy.rtt.loss = 0.03;
  lossEpisodeStep(lossy, kStart, kT);
  EXPECT_FALSE(lossy.lossHigh);
  EXPECT_EQ(lossy.penalty(kStart, kT), 100ms);
}

TEST(Penalty, DropsThatLookLocalCostNothing) {
  struct Case {
    const char* name;
    int dropping;  // of four tunnels, this many dropped together
    std::optional<base::Duration> rebindBefore;
    bool hole;
    bool penalised;
  };
  const Case cases[] = {
      {"a single drop", 1, std::nullopt, false, true},
      {"three of four together", 3, std::nullopt, false, false},
      {"two of four together", 2, std::nullopt, false, false},
      {"a rebind 20 s before", 1, 20s, false, false},
      {"a rebind 21 s before", 1, 21s, false, true},
      {"a socket off the adapter", 1, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    std::vector<entry> all(4, upAt("x", 30ms));
    std::vector<entry*> tuns;
    for (int i = 0; i < 4; ++i) {
      if (i < c.dropping) all[i].lastDown = kStart + std::chrono::seconds(5 * i);
      tuns.push_back(&all[i]);
    }
    all[3].hole = c.hole;
    std::optional<base::TimePoint> rebind;
    if (c.rebindBefore) rebind = *all[0].lastDown - *c.rebindBefore;
    EXPECT_EQ(resolvePenalty(tuns, all[0], rebind, kStart + 30s, kT), c.penalised) << c.name;
    EXPECT_EQ(all[0].penalty(kStart + 30s, kT), c.penalised ? 150ms : 0ms) << c.name;
  }
}

TEST(Choice, SwitchesOnlyForAClearGainUnlessHeld) {
  struct Case {
    const char* name;
    base::Duration other;
    std::optional<base::Duration> gameAgo;  // on the selected tunnel
    std::optional<base::Duration> pickedAgo;
    bool switches;
  };
  const Case cases[] = {
      {"80 ms against 100 ms", 80ms, {}, {}, false},
      {"70 ms against 100 ms", 70ms, {}, {}, true},
      {"70 ms, games on the selected 59 s ago", 70ms, 59s, {}, false},
      {"70 ms, games on the selected 60 s ago", 70ms, 60s, {}, true},
      {"70 ms, a flow picked 14 s ago", 70ms, {}, 14s, false},
  };
  for (const auto& c : cases) {
    entry a = upAt("a", 100ms), b = upAt("b", c.other);
    a.gameAgo = c.gameAgo;
    std::vector<entry*> tuns{&a, &b};
    Choice ch;
    ch.sel = &a;
    if (c.pickedAgo) ch.pickAt = kStart - *c.pickedAgo;
    EXPECT_EQ(choose(tuns, ch, kStart, kT), c.switches ? &b : &a) << c.name;
  }

  // Equal to the nanosecond: the server selected last keeps the selection, wherever it stands in the list.
  entry a = upAt("a", 50ms), b = upAt("b", 50ms);
  std::vector<entry*> tuns{&a, &b};
  Choice ch;
  ch.lastSelID = "b";
  EXPECT_EQ(choose(tuns, ch, kStart, kT), &b);
  EXPECT_EQ(ch.lastSelID, "b");
}

// A choice that holds `sel`, which games used a second ago.
Choice heldOn(entry& sel) {
  sel.gameAgo = 1s;
  Choice c;
  c.sel = &sel;
  return c;
}

TEST(Choice, AHeldSelectionClearlyWorseGoesAfterTwoMinutes) {
  entry a = upAt("a", 200ms), b = upAt("b", 100ms);
  std::vector<entry*> tuns{&a, &b};
  Choice ch = heldOn(a);
  EXPECT_EQ(choose(tuns, ch, kStart, kT), &a);
  EXPECT_EQ(choose(tuns, ch, kStart + 119s, kT), &a);
  EXPECT_EQ(choose(tuns, ch, kStart + 120s, kT), &b);
  EXPECT_EQ(ch.relWhy, "выбранный заметно хуже другого дольше 2m0s");

  // Less than half the better score worse is not clearly worse, however long it lasts.
  entry c = upAt("c", 149ms), d = upAt("d", 100ms);
  std::vector<entry*> two{&c, &d};
  Choice held = heldOn(c);
  EXPECT_EQ(choose(two, held, kStart, kT), &c);
  EXPECT_EQ(choose(two, held, kStart + 1h, kT), &c);

  // A loss episode on the selection alone releases it at once.
  c.lossHigh = true;
  EXPECT_EQ(choose(two, held, kStart + 1h, kT), &d);
  EXPECT_EQ(held.relWhy, "у выбранного долгие потери");
}

TEST(Choice, PreferenceGameTrafficAndSettling) {
  entry fast = upAt("fast", 20ms), preferred = upAt("pref", 300ms), busy = upAt("busy", 90ms);
  busy.gameAgo = 30s;
  std::vector<entry*> tuns{&fast, &preferred, &busy};

  Choice ch;
  ch.prefer = "pref";
  EXPECT_EQ(choose(tuns, ch, kStart, kT), &preferred);
  preferred.up = false;  // down: the automatic rules apply, and recent game traffic wins over speed
  EXPECT_EQ(choose(tuns, ch, kStart, kT), &busy);

  // A young tunnel without samples keeps the set unsettled: the first choice is provisional, kept while unsettled,
  // and once settled the better tunnel takes over.
  entry young = upAt("young", 10ms, 0), old = upAt("old", 60ms);
  young.bornAt = kStart;
  old.bornAt = kStart - 1h;
  std::vector<entry*> pair{&old, &young};
  Choice p;
  EXPECT_EQ(choose(pair, p, kStart + 1s, kT), &old);
  EXPECT_TRUE(p.prov);
  young.rtt.n = 5;
  EXPECT_EQ(choose(pair, p, kStart + 10s, kT), &old);
  young.rtt.n = 12;
  EXPECT_EQ(choose(pair, p, kStart + 20s, kT), &young);
  EXPECT_FALSE(p.prov);

  // Nothing up: nothing selected.
  old.up = young.up = false;
  EXPECT_EQ(choose(pair, p, kStart + 21s, kT), nullptr);
  EXPECT_EQ(p.sel, nullptr);
}

}  // namespace
}  // namespace awg
