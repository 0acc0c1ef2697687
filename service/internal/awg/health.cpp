// The games tunnels' liveness, penalties, scores and choice.
#include "service/internal/awg/health.hpp"

#include <algorithm>
#include <cmath>

#include "base/text/duration.hpp"

namespace awg {
namespace {

int64_t ns(base::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
base::Duration fromNs(int64_t n) { return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(n)); }
base::Duration scaled(base::Duration d, double f) {
  return fromNs(static_cast<int64_t>(static_cast<double>(ns(d)) * f));
}

bool usable(const entry& e) { return e.up && !e.drain; }

bool within(base::TimePoint a, base::TimePoint b, base::Duration d) { return (a > b ? a - b : b - a) <= d; }

// The lowest score among the usable entries; the last selected wins a tie, else the earlier.
entry* bestOf(const std::vector<entry*>& tuns, const Choice& c, base::TimePoint now, const Tuning& t) {
  entry* best = nullptr;
  base::Duration bestScore{};
  for (entry* e : tuns) {
    if (!usable(*e)) continue;
    auto s = e->score(now, t);
    bool better = !best || s < bestScore ||
                  (s == bestScore && !c.lastSelID.empty() && e->id == c.lastSelID && best->id != c.lastSelID);
    if (better) best = e, bestScore = s;
  }
  return best;
}

bool held(const entry& sel, const Choice& c, base::TimePoint now, const Tuning& t) {
  if (c.pickAt && now - *c.pickAt < t.pickHold) return true;
  return sel.gameAgo && *sel.gameAgo < t.holdFor;
}

}  // namespace

liveness::Reading liveness::observe(base::TimePoint now, const Tuning& t, const tunnelStats& st) {
  if (st.Hs != hs) {
    hs = st.Hs;
    hsAt = hs != 0 ? std::optional(now) : std::nullopt;
  }
  if (st.Tx != tx) {
    tx = st.Tx;
    if (!sentAt) sentAt = now;
  }
  if (st.Rx != rx) {
    rx = st.Rx;
    sentAt.reset();
    probeAt.reset();
  }
  if (!hsAt || now - *hsAt > t.maxAge) return {false, false};
  if (sentAt && now - *sentAt >= t.probeAfter) {
    if (!probeAt) probeAt = now;
    bool due = !lastProbe || now - *lastProbe >= t.probeEvery;
    if (due) lastProbe = now;
    return {now - *probeAt < t.replyWait, due};
  }
  return {true, false};
}

base::Duration entry::penalty(base::TimePoint now, const Tuning& t) const {
  if (pen <= 0) return {};
  double halves = std::chrono::duration<double>(now - penAt) / std::chrono::duration<double>(t.penaltyHalf);
  return fromNs(static_cast<int64_t>(pen * std::pow(0.5, halves) * 1e6));
}

void entry::addPenalty(base::TimePoint now, base::Duration amount, const Tuning& t) {
  auto next = std::min(t.penaltyMax, amount + penalty(now, t));
  pen = static_cast<double>(ns(next)) / 1e6;
  penAt = now;
}

base::Duration entry::score(base::TimePoint now, const Tuning& t) const {
  auto s = penalty(now, t) + scaled(t.lossPenalty, std::max(0.0, rtt.loss - t.lossFree));
  return s + (rtt.n >= 1 ? rtt.srtt + 2 * rtt.rttvar : base::Duration(1s));
}

bool lossEpisodeStep(entry& e, base::TimePoint now, const Tuning& t) {
  if (e.up && !e.lossHigh && e.rtt.loss >= t.lossEpisode) {
    e.lossHigh = true;
    e.addPenalty(now, t.episodePenalty, t);
    return true;
  }
  if (e.lossHigh && e.rtt.loss < 0.4 * t.lossEpisode) e.lossHigh = false;
  return false;
}

bool resolvePenalty(std::vector<entry*>& tuns, entry& e, std::optional<base::TimePoint> rebindAt, base::TimePoint now,
                    const Tuning& t) {
  e.penDue.reset();
  if (!e.lastDown) return false;
  auto looksLocal = [&] {
    if (rebindAt && within(*rebindAt, *e.lastDown, t.penaltyDelay)) return true;
    int counted = 0, together = 0;
    for (entry* o : tuns) {
      if (o->drain) continue;
      if (o->hole) return true;
      ++counted;
      together += o->lastDown && within(*o->lastDown, *e.lastDown, t.penaltyDelay);
    }
    return together >= 2 && 2 * together >= counted;
  };
  if (looksLocal()) return false;
  e.addPenalty(now, t.failPenalty, t);
  return true;
}

bool settled(const std::vector<entry*>& tuns, base::TimePoint now, const Tuning& t) {
  for (const entry* e : tuns) {
    if (e->drain || (e->up && e->rtt.n >= t.minSamples)) continue;
    if (e->bornAt && now - *e->bornAt <= t.settleAfter) return false;
  }
  return true;
}

std::optional<std::string> badReason(entry& sel, const entry& best, base::TimePoint now, const Tuning& t) {
  if (&best == &sel || best.rtt.n < t.minSamples) {
    sel.badSince.reset();
    return std::nullopt;
  }
  if (sel.lossHigh && !best.lossHigh) return "у выбранного долгие потери";
  auto bestScore = best.score(now, t);
  auto gap = sel.score(now, t) - bestScore;
  if (gap < std::max(t.badAbs, scaled(bestScore, t.badRel))) {
    sel.badSince.reset();
    return std::nullopt;
  }
  if (!sel.badSince) sel.badSince = now;
  if (now - *sel.badSince < t.badAfter) return std::nullopt;
  return "выбранный заметно хуже другого дольше " + text::FormatDuration(t.badAfter);
}

namespace {

entry* chooseFrom(const std::vector<entry*>& tuns, Choice& c, base::TimePoint now, const Tuning& t) {
  if (!c.prefer.empty()) {
    for (entry* e : tuns) {
      if (e->id == c.prefer && usable(*e)) return e;
    }
  }
  entry* cur = c.sel;
  if (cur && (!usable(*cur) || std::find(tuns.begin(), tuns.end(), cur) == tuns.end())) cur = nullptr;
  entry* best = bestOf(tuns, c, now, t);
  if (!best) return nullptr;

  if (cur) {
    if (held(*cur, c, now, t)) {
      auto why = badReason(*cur, *best, now, t);
      if (!why) return cur;
      c.relWhy = *why;
      c.prov = false;
      return best;
    }
    cur->badSince.reset();
    bool better = best != cur && best->rtt.n >= t.minSamples;
    if (c.prov) {
      if (!settled(tuns, now, t)) return cur;
      c.prov = false;
      return better && best->score(now, t) < cur->score(now, t) ? best : cur;
    }
    auto curScore = cur->score(now, t);
    auto margin = std::max(t.hystAbs, scaled(curScore, t.hystRel));
    return better && curScore > best->score(now, t) + margin ? best : cur;
  }

  c.prov = !settled(tuns, now, t);
  entry* busiest = nullptr;
  for (entry* e : tuns) {
    if (!usable(*e) || !e->gameAgo || *e->gameAgo >= t.holdFor) continue;
    if (!busiest || *e->gameAgo < *busiest->gameAgo) busiest = e;
  }
  return busiest ? busiest : best;
}

}  // namespace

entry* choose(const std::vector<entry*>& tuns, Choice& c, base::TimePoint now, const Tuning& t) {
  c.sel = chooseFrom(tuns, c, now, t);
  if (c.sel) c.lastSelID = c.sel->id;
  return c.sel;
}

}  // namespace awg
