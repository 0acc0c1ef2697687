// How the games tunnel manager judges its tunnels once a second: which are up, the penalties for drops and loss,
// the score that compares them, and the choice of the selected tunnel, the one new game flows take. The choice holds
// a selection while games use it and switches only for a clear gain, so running games are not moved for little.
//
// Plain functions over the manager's entries and one monotonic time, so every rule is tested without tunnels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "service/internal/awg/probe.hpp"

namespace awg {

using namespace std::chrono_literals;

// The rules' figures; the manager's options fill them.
struct Tuning {
  base::Duration maxAge = 180s;       // a handshake older than this counts as none
  base::Duration kickEvery = 20s;     // least gap between kicks of a down tunnel
  base::Duration downGrace = 15s;     // a tunnel down this long loses its TCP streams
  base::Duration probeAfter = 3s;     // sending without receiving this long starts probing
  base::Duration probeEvery = 4s;     // least gap between liveness probes
  base::Duration replyWait = 12s;     // probing this long without a reply means down
  base::Duration rttEvery = 5s;       // delay probe period of an up tunnel
  base::Duration hystAbs = 20ms;      // least score gain for a switch
  base::Duration lossPenalty = 1s;    // score per whole unit of loss above lossFree
  base::Duration drainMax = 1h;       // longest drain of a removed tunnel
  base::Duration holdFor = 60s;       // game activity this recent holds a tunnel
  base::Duration sumEvery = 15min;    // period of the bridge's summary log line
  base::Duration rescueAfter = 12s;   // time on the fallback after which a UDP association may return to a tunnel
  base::Duration pickHold = 15s;      // a pick this recent holds the selection
  base::Duration settleAfter = 30s;   // age after which a tunnel no longer delays settling
  base::Duration badAfter = 120s;     // how long a held selection may stay clearly worse
  base::Duration badAbs = 50ms;       // least score gap that counts as clearly worse
  base::Duration penaltyDelay = 20s;  // wait before a drop is judged; window for simultaneous drops
  base::Duration failPenalty = 150ms;
  base::Duration episodePenalty = 100ms;
  base::Duration penaltyMax = 450ms;
  base::Duration penaltyHalf = 2h;
  double badRel = 0.5;
  double hystRel = 0.25;
  double lossFree = 0.05;
  double lossEpisode = 0.1;
  int minSamples = 12;
};

// Whether a tunnel answers, from its counters: a recent handshake, and no long sending without receiving.
struct liveness {
  int64_t hs = 0;
  std::optional<base::TimePoint> hsAt;  // when a non-zero handshake time was first seen
  uint64_t rx = 0, tx = 0;
  std::optional<base::TimePoint> sentAt;     // first reading at which tx grew since rx last grew
  std::optional<base::TimePoint> probeAt;    // start of the current probing phase
  std::optional<base::TimePoint> lastProbe;  // when a liveness probe was last asked for

  struct Reading {
    bool up = false;
    bool probe = false;  // a liveness probe is due
  };
  Reading observe(base::TimePoint now, const Tuning& t, const tunnelStats& st);
};

// One games server as the rules see it; the manager's entry adds its tunnel and its names.
struct entry {
  std::string id;
  bool up = false;
  bool drain = false;
  bool hole = false;  // its socket is not on the physical adapter although it should be
  rttStat rtt;
  double pen = 0;  // milliseconds, as last set
  base::TimePoint penAt{};
  bool lossHigh = false;
  std::optional<base::TimePoint> bornAt, lastDown, penDue, badSince;
  std::optional<base::Duration> gameAgo;  // since the tunnel's last game traffic; none when it never carried any

  base::Duration penalty(base::TimePoint now, const Tuning& t) const;
  void addPenalty(base::TimePoint now, base::Duration amount, const Tuning& t);
  // Lower is better: the penalty, the loss above the free share, and the delay with twice its variation (1 s
  // without a sample).
  base::Duration score(base::TimePoint now, const Tuning& t) const;
};

// The loss episode rule of one cycle: one starts at lossEpisode while up (and costs episodePenalty), and ends below
// 0.4 of it, up or not. True when a penalty was given.
bool lossEpisodeStep(entry& e, base::TimePoint now, const Tuning& t);

// A drop is judged penaltyDelay after it: it costs failPenalty unless it looks local (a rebind near it, a socket
// off the adapter, or several tunnels dropping together). True when a penalty was given.
bool resolvePenalty(std::vector<entry*>& tuns, entry& e, std::optional<base::TimePoint> rebindAt, base::TimePoint now,
                    const Tuning& t);

// What the choice keeps between cycles.
struct Choice {
  entry* sel = nullptr;
  bool prov = false;   // chosen before the set settled
  std::string relWhy;  // why a held selection was released
  std::string lastSelID;
  std::string prefer;                     // the user's server, empty for automatic choice
  std::optional<base::TimePoint> pickAt;  // when a flow last took the selection
};

bool settled(const std::vector<entry*>& tuns, base::TimePoint now, const Tuning& t);
// Why the held selection should give way to the best, or nothing.
std::optional<std::string> badReason(entry& sel, const entry& best, base::TimePoint now, const Tuning& t);
// Chooses the selected entry for this cycle (none when no tunnel is up) and keeps it in the choice, with its id.
entry* choose(const std::vector<entry*>& tuns, Choice& c, base::TimePoint now, const Tuning& t);

}  // namespace awg
