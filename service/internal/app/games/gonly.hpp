// The games-only mode: while no VPN session exists and the settings route games through the VPN in TUN mode, a
// proxy core of its own carries only the game programs to the games bridge and sends everything else direct. This
// holds when the mode is wanted, the loop that starts and stops it, its run task with the bridge, the tunnel wait
// and the back-offs, the core step with its internet check and watch, the IPv6 rule and the games-busy flag.
//
// All run fields are under the state lock `mu`; the channel's state is read through Games under its own lock, never
// together with `mu`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "os/adapters/adapters.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/games/games.hpp"

namespace xcfg {
struct LivePlan;
}  // namespace xcfg

namespace app {

class Service;
class Session;
class StateLock;
struct Run;
struct LiveRun;
struct LiveKey;
struct StartResult;
class XrayProc;

// One run of the games-only mode; a new run is a new record with a new session, so counts never carry over.
struct GonlyRun {
  std::shared_ptr<Session> ss;  // the run's own session: its context ends the run, its `cur` holds the core
  std::string state;            // "starting", "on" or "error"
  std::optional<ipc::ErrorInfo> err;
  bool v6block = false;  // the kill-switch filters block IPv6 while no session exists
  bool ranCore = false;  // a core of this run came up: at stop the adapter is waited for
  bool core = false;     // a core is up and watched (together with "on")
  // The idle configuration, when the core runs one instead of the stub: its live control, the configuration as
  // applied, the profile it was built from and the system DNS it sends port 53 to.
  std::shared_ptr<LiveRun> live;
  std::string idle;
  CachedProfile idleProf;
  std::string sysDNS;
  std::string games;                   // the game list the running core was built with, as GamesOnly::games joins it
  std::shared_ptr<Session> adopted;    // the VPN session that holds the core
  std::shared_ptr<Run> pre;            // a handed-back core to attach at the next core step
  std::shared_ptr<Session> returning;  // the VPN session that lowered or handed the core back
  std::map<std::string, bool> compat;  // profile id -> the idle core could take it live
};

// A games-only core taken over by a session, or about to be lowered back.
struct Adoption {
  std::shared_ptr<GonlyRun> g;
  std::shared_ptr<Run> r;
  std::shared_ptr<LiveRun> lr;
  std::string idle;
  CachedProfile target;
  std::string games;  // the game list a fresh idle configuration was built with
};

// The breaker of the live hand-over: the second failure in a row opens it for a day.
class LiveBreaker {
 public:
  bool Blocked(base::TimePoint t);
  // True when this failure opened the breaker.
  bool Fail(base::TimePoint t);
  void Ok();

 private:
  std::mutex mu_;
  int fails_ = 0;
  base::TimePoint until_{};
};

// Whether a server profile can be taken over live: not the own proxy, no CDN or mobile profile, no travel balancer.
bool AdoptEligible(const CachedProfile& p);

// The mode's errors. `detail` empty: the message without a detail.
ipc::ErrorInfo GamesCoreError(std::string_view detail);
// The error after the fourth quick failure in a row, with the reason taken from the last error.
ipc::ErrorInfo ErrGamesStopped(const std::optional<ipc::ErrorInfo>& last);
// A core that was on and ended: its exit error retitled.
ipc::ErrorInfo GamesStoppedOn(ipc::ErrorInfo exit);
// Whether one of these adapters holds a global IPv6 address of the machine's own (the service's TUN adapters never).
bool OwnIPv6From(const std::vector<adapters::Adapter>& list);
// Whether the machine's adapters, listed now, hold one; false when they cannot be listed.
bool MachineOwnIPv6();

class GamesOnly {
 public:
  explicit GamesOnly(Service& core);

  // Whether the loop runs at all: the timing allows it and the channel's capabilities are present.
  bool Enabled() const;
  // The background loop "games-only": one sync on each tick and each wake, until the service's context ends.
  void Loop();
  // The games-busy loop "awg-busy".
  void BusyLoop();
  bool BusyEnabled() const;

  // Ends the run, when one exists, and returns when its task has ended and the adapter is gone (at most
  // GamesOnlyTunGone). Safe from several callers at once; the service's stop calls it as its step
  // "режим «только игры»" between the session and the remaining cores.
  void Stop();
  // The network changed or the machine woke: a channel off for network reasons is asked again and the run woken.
  void Network();
  // A session ended, the settings changed, the start-up hold was lifted: the loop looks again.
  void Wake() { wake_.Notify(); }
  void Poke() { poke_.Notify(); }
  // A start-up auto-connect or session restore is pending: the mode waits for it.
  void SetHold(bool on);

  // The status member while a run exists, no session exists and the state is "disconnected".
  std::optional<ipc::GamesOnlyInfo> StatusLocked(const StateLock&) const;
  // The mode's core carries the games: no session, a core up and the state "disconnected".
  bool CarriesLocked(const StateLock&) const;
  // A run keeps a TUN core of its own, which may catch plain traffic whatever the connection state says.
  bool HasCoreLocked(const StateLock&) const;
  // The run asks the kill-switch filters to block IPv6.
  bool V6BlockLocked(const StateLock&) const;
  // A game is being played through the bridge.
  bool Busy() const { return busy_.load(); }
  void BusyWake() { busyWake_.Notify(); }

  // For tests: the run, none while the mode is off.
  std::shared_ptr<GonlyRun> Current();

  // ---- The idle configuration and the live hand-over ----

  // Reads the switch file games-live.off again; logs a change.
  void LiveRefresh();
  bool LiveOn() const { return gamesLive_.load(); }
  LiveBreaker& Breaker() { return breaker_; }
  // The status member gamesLive.
  bool LiveNowLocked(const StateLock&);
  // The games-only run that a TUN connect to profile `id` may take the core of; none otherwise.
  std::shared_ptr<GonlyRun> AdoptCandidateLocked(const StateLock&, const std::string& id);
  // Whether the idle core could take the last profile live, recorded in the run's `compat`; the task "compat".
  void RefreshCompat();
  void StartCompat();

  // A session's first core start takes the games-only core over; none when it did not, and the session starts its
  // own core.
  std::optional<StartResult> StartAdopted(const std::shared_ptr<Session>& s, base::Duration readyTimeout,
                                          const base::Signal* pinged, const std::function<bool()>& abandon,
                                          const CachedProfile& target);
  // At a run's stop: the session's adoption when its core is `r`.
  std::shared_ptr<Adoption> AdoptionOf(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  // The adopted core edited back to idle and returned to its games-only run.
  bool LowerAdopted(const std::shared_ptr<Session>& s, const std::shared_ptr<Adoption>& a);
  // The links cut: the session stops the core as its own, then the games-only mode.
  void DetachAdopted(const std::shared_ptr<Session>& s, const std::shared_ptr<Adoption>& a);
  // A session's own core lowered to idle and given to a new games-only run.
  bool HandBack(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  // At a session's core start: the idle configuration prepared for a later hand-back.
  void PrepareIdle(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, const CachedProfile& target);
  // The context the games bridge of `s` lives in: the service's when the bridge may pass to the games-only mode.
  const base::Context& BridgeLife(const std::shared_ptr<Session>& s) const;

 private:
  // Loop and run.
  void sync();
  bool wantLocked(const StateLock&) const;
  bool capable() const;
  void start();
  void setState(const std::shared_ptr<GonlyRun>& g, std::string state, std::optional<ipc::ErrorInfo> err, bool core);
  std::optional<ipc::ErrorInfo> channelErr();
  void main(const std::shared_ptr<GonlyRun>& g);
  void exitRun(const std::shared_ptr<GonlyRun>& g);
  std::optional<Games::Accounts> bridge(const std::shared_ptr<GonlyRun>& g);
  bool waitUp(const std::shared_ptr<GonlyRun>& g);
  void ensureTunnel(const std::shared_ptr<GonlyRun>& g);
  std::string games();
  std::string gamesLocked(const StateLock&);
  // A wait of the run task: false when the run's context ended; a poke ends it early.
  bool pause(const std::shared_ptr<GonlyRun>& g, base::Duration d);

  // The core step and its watch: the error, how long the core lived, and whether it failed for no internet.
  struct CoreEnd {
    std::optional<ipc::ErrorInfo> err;
    base::Duration lived{};
    bool noNet = false;
  };
  CoreEnd coreStep(const std::shared_ptr<GonlyRun>& g, const Games::Accounts& accounts);
  CoreEnd watch(const std::shared_ptr<GonlyRun>& g, const std::shared_ptr<XrayProc>& proc, const std::string& list,
                base::TimePoint began);
  bool dial(const std::shared_ptr<Session>& s, bool bound);
  int verdict(const std::shared_ptr<Session>& s);
  bool bad(const std::shared_ptr<Session>& s);
  void v6(const std::shared_ptr<GonlyRun>& g, bool on);
  bool ownIPv6();
  ipc::ErrorInfo exitErr(const XrayProc& proc);

  // The idle configuration, built at each core step.
  struct Idle {
    std::string config;
    std::shared_ptr<LiveRun> live;
    CachedProfile prof;
    std::vector<std::string> skip;
  };
  std::optional<CachedProfile> liveProfileLocked(const StateLock&);
  base::Result<std::string> buildIdle(std::string_view host, bool ownV6, const std::string& dns,
                                      const xcfg::Options& o);
  std::string idleSystemDNS();
  std::optional<Idle> liveIdle(const std::shared_ptr<GonlyRun>& g, int healthPort, const std::string& healthAddr,
                               const std::string& probeAddr, const xcfg::Options& o);
  bool linked(const std::shared_ptr<GonlyRun>& g);
  bool linkedLocked(const StateLock&, const GonlyRun& g) const;
  std::shared_ptr<Run> waitAdoptEnd(const std::shared_ptr<GonlyRun>& g);
  void liveCoreGone(const std::shared_ptr<GonlyRun>& g);
  std::pair<bool, std::string> idleDNSStale(const std::shared_ptr<GonlyRun>& g);
  // How a live change of the idle DNS ended: done; not done, the core running as before; or not done with the
  // core's rules gone, which only a new core brings back.
  enum class IdleDNS { kDone, kNotDone, kRulesLost };
  IdleDNS refreshIdleDNS(const std::shared_ptr<GonlyRun>& g, const std::string& dns);
  bool liveCapable() const;

  // The hand-over.
  int adoptRun(Adoption& a, const std::string& prefer, const LiveKey& lists);
  // The exits of an adopted balancer to probe, under the tags the core holds them by.
  std::vector<std::string> balancerExits(const Adoption& a, const xcfg::LivePlan& plan, const std::string& prefer);
  void releaseGonly(const std::shared_ptr<Session>& s);
  bool lowerToIdle(Adoption& a);
  std::pair<std::string, std::string> freshIdle(Adoption& a, std::optional<std::string> dns = std::nullopt);
  bool wantCoreLocked(const StateLock&) const;
  CoreEnd attach(const std::shared_ptr<GonlyRun>& g, const std::shared_ptr<Run>& r);
  void startRun(const std::shared_ptr<GonlyRun>& g);
  bool coreEnded(const std::shared_ptr<GonlyRun>& g, const CoreEnd& end);

  Service& core_;
  std::shared_ptr<GonlyRun> gonly_;  // under `mu`
  base::Wake wake_, poke_, busyWake_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> gamesLive_{false};
  std::atomic<bool> liveKnown_{false};
  LiveBreaker breaker_;
};

}  // namespace app
