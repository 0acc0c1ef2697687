// The games-only mode: while no VPN session exists and the settings route games through the VPN in TUN mode, a
// proxy core of its own carries only the game programs to the games bridge and sends everything else direct. This
// holds when the mode is wanted, the loop that starts and stops it, its run task with the bridge, the tunnel wait
// and the back-offs, the core step with its internet check and watch, the IPv6 rule and the games-busy flag.
//
// All run fields are under the state lock `mu`; the channel's state is read through Games under its own lock, never
// together with `mu`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "os/adapters/adapters.hpp"
#include "service/internal/app/games/games.hpp"

namespace app {

class Service;
class Session;
class StateLock;
struct Run;
class XrayProc;

// One run of the games-only mode; a new run is a new record with a new session, so counts never carry over.
struct GonlyRun {
  std::shared_ptr<Session> ss;  // the run's own session: its context ends the run, its `cur` holds the core
  std::string state;            // "starting", "on" or "error"
  std::optional<ipc::ErrorInfo> err;
  bool v6block = false;  // the kill-switch filters block IPv6 while no session exists
  bool ranCore = false;  // a core of this run came up: at stop the adapter is waited for
  bool core = false;     // a core is up and watched (together with "on")
};

// The mode's errors. `detail` empty: the message without a detail.
ipc::ErrorInfo GamesCoreError(std::string_view detail);
// The error after the fourth quick failure in a row, with the reason taken from the last error.
ipc::ErrorInfo ErrGamesStopped(const std::optional<ipc::ErrorInfo>& last);
// A core that was on and ended: its exit error retitled.
ipc::ErrorInfo GamesStoppedOn(ipc::ErrorInfo exit);
// Whether one of these adapters holds a global IPv6 address of the machine's own (the service's TUN adapters never).
bool OwnIPv6From(const std::vector<adapters::Adapter>& list);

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
  // The run asks the kill-switch filters to block IPv6.
  bool V6BlockLocked(const StateLock&) const;
  // A game is being played through the bridge.
  bool Busy() const { return busy_.load(); }
  void BusyWake() { busyWake_.Notify(); }

  // For tests: the run, none while the mode is off.
  std::shared_ptr<GonlyRun> Current();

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

  Service& core_;
  std::shared_ptr<GonlyRun> gonly_;  // under `mu`
  base::Wake wake_, poke_, busyWake_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> busy_{false};
};

}  // namespace app
