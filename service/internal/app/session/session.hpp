// One connection session and one running proxy core: the records that the session task, its runs, the counters,
// the kill switch and the service's stop share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "core/ipc/frame.hpp"
#include "core/xcfg/live.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/deps.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/xray/api.hpp"

namespace app {

struct GonlyRun;
struct Adoption;

// Why another part wakes a running session; sent without blocking, so a kick already queued carries a new one too.
enum class KickReason : int {
  kResume = 1,   // after sleep: a connected run ends and the next round starts at once
  kNetwork = 2,  // the network changed: a connected run checks its tunnel
  kRestart = 3,  // a restart, reload or re-plan flag was set before
  kPortal = 4,   // a captive-portal window is asked for
  kSwitch = 5,   // a live server switch is asked for
};

// Live control of one core: the endpoint it listens on and what it was built with.
struct LiveRun {
  xray::APIEndpoint ep;
  // What the core's configuration was last built from: the options and the server's configuration. Written by a
  // live change under op and builtMu; read under op by the changes, or as a copy by Built without it.
  xcfg::Options opts;
  std::string host;
  int healthPort = 0;
  std::string probeAddr;
  std::mutex op;       // serialises live changes; taken before the state lock
  std::mutex builtMu;  // taken last, for the copy or the change of opts and host alone

  struct BuiltFrom {
    xcfg::Options opts;
    std::string host;
  };
  BuiltFrom Built() {
    std::lock_guard lock(builtMu);
    return {opts, host};
  }
  // Caller holds op.
  void SetBuilt(xcfg::Options o, std::optional<std::string> newHost = std::nullopt) {
    std::lock_guard lock(builtMu);
    opts = std::move(o);
    if (newHost) host = std::move(*newHost);
  }
  // What the core runs, recorded from the applied configuration; none once live edits are no longer possible.
  // Written under op, read by anyone without a lock.
  std::atomic<std::shared_ptr<const xcfg::LiveState>> state;
  std::atomic<bool> dirty{false};  // the lists changed since the last edit
};

// One request to open the captive-portal window; answered exactly once, by whoever swaps it out of the session.
struct PortalReq {
  base::Signal opened;  // fired once answered
  int64_t until = 0;    // Unix seconds of the window's end; 0 when refused
  std::optional<ipc::ErrorInfo> err;
  void Answer(int64_t end, std::optional<ipc::ErrorInfo> why) {
    until = end;
    err = std::move(why);
    opened.Fire();
  }
};

// A queued live server switch.
struct SwitchReq {
  std::string id;
  std::string name;
};

// What a core's routing was built from: the program lists joined by a zero byte (order counts), and the game route
// when games are listed.
struct LiveKey {
  std::string bypass;
  std::string games;
  std::string route;
  bool operator==(const LiveKey&) const = default;

  static LiveKey Make(const std::vector<std::string>& bypass, const std::vector<std::string>& games,
                      const std::string& route);
  std::vector<std::string> Bypass() const;
  std::vector<std::string> Games() const;
};

// The short reason of a failed live change, for the log: a plan's refusal, a failed core command, or
// "конфиг не собран" for a configuration that could not be built.
std::string LiveWhy(const base::Error& e);

// One running proxy core for one server.
struct Run {
  std::once_flag stopOnce;
  base::Signal stop;                // fired once when the run is stopped; ends its own tasks
  std::atomic<bool> killed{false};  // the stopper that sets it stops the process
  std::shared_ptr<XrayProc> proc;
  std::string change;       // the change-journal entry of the process; empty when none was recorded
  std::string healthAddr;   // user:pass@127.0.0.1:port of the health inbound
  std::string metricsAddr;  // where the counters are read; empty when the run has none
  std::vector<std::string> skip;
  int64_t lastRx = 0, lastTx = 0;  // under the state lock
  CachedProfile prof;
  bool connLog = false;
  std::string games;  // the game route built in; empty when no game programs are routed
  bool gameDNS = false;
  bool awg = false;
  bool awgCan = false;
  LiveKey applied;          // the lists its routing was built from (under the state lock)
  bool liveFailed = false;  // the last live edit of the lists failed (under the state lock)
  std::shared_ptr<LiveRun> live;
  std::string cfgPath;    // a configuration file to delete at stop other than run\xray.json
  std::string idleCfg;    // the idle configuration prepared for a later hand-back (under the state lock)
  std::string idleGames;  // the game list it was built with, as the games-only mode joins it (under the state lock)
  std::string idleDNS;    // the system DNS it sends port 53 to (under the state lock)

  void closeStop() {
    std::call_once(stopOnce, [this] { stop.Fire(); });
  }
};

// The status error shown while a session's server keeps failing, and the outcome of one core start.
enum class StartOutcome : int {
  kNext = 0,      // try the next candidate
  kRejected = 1,  // the server's configuration was refused: the candidate is broken
  kMissing = 2,   // program files are missing
  kAbandon = 3,   // plan again (a portal request, the mobile route)
};

struct StartResult {
  std::optional<ipc::ErrorInfo> err;
  StartOutcome outcome = StartOutcome::kNext;
};

class Session {
 public:
  Session(const base::Context& parent, std::string profile, std::string mode)
      : profileID(profile), mode(std::move(mode)), ctx(parent.WithCancel()), want(std::move(profile)) {}

  // Sends a kick without blocking; a full queue drops it.
  void Kick(KickReason why) { kicks.TryPush(why); }
  bool Ended() const { return ctx.Ended(); }

  std::string profileID;  // under the state lock
  const std::string mode;
  const base::Context ctx;
  base::Signal done;  // fired when the task has ended completely
  base::Queue<KickReason> kicks{1};
  std::atomic<uint64_t> tunLUID{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> lowerOnStop{false};
  bool boot = false;
  int faultRounds = 0;
  bool ever = false;
  std::string want;                       // under the state lock
  std::optional<CachedProfile> wantProf;  // under the state lock
  bool forceMobile = false;
  std::string prefer;  // under the state lock
  std::optional<ipc::ErrorInfo> retryErr;
  std::map<std::string, bool> broken;
  std::optional<ipc::ErrorInfo> brokenErr;
  base::Signal pinged;
  int rounds = 0;
  bool netRetry = false;
  bool backFromMobile = false;
  std::atomic<base::Duration> mobileEvery{};  // the re-check of the direct network while on the mobile route
  std::atomic<bool> waiting{false};
  std::atomic<bool> reloadNow{false};
  std::atomic<bool> restartNow{false};
  std::atomic<int64_t> pending{0};  // Unix nanoseconds since a changed configuration waits; 0 = none
  std::atomic<bool> replan{false};
  std::atomic<bool> urgent{false};
  std::atomic<int64_t> portalUntil{0};  // Unix nanoseconds of an open window's end; 0 when none
  std::atomic<std::shared_ptr<PortalReq>> portalReq;
  base::Wake portalEnd;
  std::string restartWhy;
  std::shared_ptr<const SwitchReq> switchReq;  // a queued live switch (under the state lock)
  std::optional<base::Context> switchCancel;   // the switch being carried out (under the state lock)
  std::string switchTarget;                    // under the state lock
  std::shared_ptr<Run> cur;                    // under the state lock
  int64_t rxBase = 0, txBase = 0;              // under the state lock
  std::map<std::string, std::string> renames;  // under the state lock
  // The hand-over of the games-only core (under the state lock): the run this session may adopt, the adoption
  // while it holds that core, and whether its own core may be lowered to idle at its end.
  std::shared_ptr<GonlyRun> adoptG;
  std::shared_ptr<Adoption> adopted;
  bool idleOK = false;
};

// The pause after failed rounds and short-lived connections: 0, then the minimum, doubling up to the maximum.
struct Sessions::Backoff {
  base::Duration min, max, wait{};
  base::Duration Step() {
    wait = wait <= base::Duration::zero() ? min : std::min(wait * 2, max);
    return wait;
  }
};

// Why a supervised run ended, with what the session task does next.
struct Sessions::WatchEnd {
  std::string reason;
  bool resume = false;   // plan again without back-off when the connection was short-lived
  bool network = false;  // the network changed: the next pauses are capped
  bool restart = false;  // a planned restart
  bool replan = false;   // plan again at once
  bool switchReq = false;
};

}  // namespace app
