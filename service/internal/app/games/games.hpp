// The games channel in the service core: its state bound to the login token, the bridge prepared for each core that
// routes games through the VPN, the device key's configuration from the backend with its refusal windows and
// refresh, the key's end with a login, the games.servers method with its server keys and measurement, and the
// channel's row of a diagnostics report.
//
// The state has its own lock, awgMu_, never held together with the state lock `mu`; the bridge, the key store and
// the backend are never called under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "core/clientapi/awg.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/report.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/update.hpp"
#include "core/xcfg/options.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/awg/status.hpp"

namespace app {

class Service;
class Session;
class StateLock;
using SessionPtr = std::shared_ptr<Session>;

using AWGConfigPtr = std::shared_ptr<const clientapi::AWGConfig>;
using AWGKeyPtr = std::shared_ptr<const awg::Key>;

// The channel's state; everything in it is valid for the token `tok` only.
struct AWGState {
  std::string tok;
  AWGConfigPtr cfg;  // the last configuration the backend gave for tok
  AWGKeyPtr key;     // the key pair cfg was issued for
  base::TimePoint at{};
  // The refusal window of the last failed fetch.
  base::TimePoint off{};
  std::string offWhy;
  uint64_t offGen = 0;
  bool offNet = false, offDir = false, offWait = false;
  uint64_t gen = 0;  // raised whenever the games settings that decide `want` change
  bool want = false;
  std::shared_ptr<base::Signal> fetching;
  std::string fetchTok;
  std::shared_ptr<base::Signal> revoking;  // an earlier login's key is being revoked: fetches wait for it
  bool measuring = false;                  // the bridge runs only for a measurement of games.servers
  std::shared_ptr<Session> sess;           // the owner of the running bridge
  AWGConfigPtr run;                        // what the bridge's tunnels were last asked to run
  uint64_t waitGen = 0;                    // raised whenever the bridge is started or changes owner
};

// The server key of games.servers and of the gameServer setting: 12 lower-case hexadecimal digits of a digest of
// the backend's server id, which neither ever shows.
std::string GameServerKey(std::string_view serverId);
// Why the channel cannot be listed, for the user; `err` none when nothing came back.
std::string GamesUnavailable(const base::Error* err);
// A server's name in the report: its country's name when the label is a known code, else the label, else its place.
std::string AWGPlace(std::string_view label, size_t index);

// The report's row for a running channel: the check, and the finding when no server carries new flows.
// `endpoints` holds each server id's masked address; `gamesOnly`: the games-only mode carries the games.
struct GamesCheck {
  ipc::Check check;
  std::optional<ipc::Finding> finding;
};
GamesCheck MakeGamesCheck(const awg::Status& status, const std::map<std::string, std::string>& endpoints,
                          base::WallTime now, bool gamesOnly);

class Games {
 public:
  explicit Games(Service& core);

  // ---- The channel for a core (a session's, or the games-only mode's) ----

  // The accounts a core configuration routes games with: the bridge's, and the inbound the bridge falls back to.
  struct Accounts {
    std::optional<xcfg::SocksAccount> bridge, fallback;
  };
  // Readies the bridge for a core of `s`, with the ports the same configuration already took; none when the games
  // travel through the main tunnel instead.
  Accounts Prepare(const SessionPtr& s, const std::string& token, const std::vector<int>& taken);
  // Puts the held configuration back on the tunnels of the bridge that `s` owns.
  void Resume(const SessionPtr& s, const std::string& token);
  // Stops the bridge when `s` owns it; none: whoever owns it.
  void Stop(const SessionPtr& s);
  // The running bridge passes from `from` to `to` (a core's hand-over); false when `from` does not own it.
  bool Adopt(const SessionPtr& from, const SessionPtr& to);
  // The physical adapter changed: the tunnels' sockets follow it.
  void Rebind();
  // Settings changes: before the new settings are stored, and after they are published.
  void SettingsWant(const ipc::Settings& old, const ipc::Settings& next);
  void SettingsChanged(const ipc::Settings& old, const ipc::Settings& next);
  // The wanted flag from the settings loaded at start.
  void LoadWant(const ipc::Settings& settings);
  // A connected session whose core runs without the bridge asks for a configuration, so that it can restart with it.
  void AskLive(const SessionPtr& s);
  // Whether a core without the bridge is worth restarting for it: a configuration is held and the run could take it.
  bool RestartForBridgeLocked(const StateLock&, bool awgCan) const;
  // Status members: whether the games travel the channel now, and the selected server's label and delay.
  bool UsedLocked(const StateLock&);
  std::pair<std::string, int64_t> PickInfo();
  // A session that never uses the channel: the own proxy or a travel profile.
  bool OffSessionLocked(const StateLock&, const Session* s) const;

  // ---- The channel for the games-only mode ----

  // Whether `s` owns the bridge, and whether a configuration is stored.
  bool OwnedBy(const Session* s, bool* stored = nullptr);
  // Why the channel is off now, as the games-only mode shows it; none when it may be asked.
  std::optional<ipc::ErrorInfo> OffError();
  // Asks for a tunnel for the bridge that `s` owns when none is applied: the stored configuration, else a fetch.
  void Ensure(const SessionPtr& s, const std::string& token);
  // The network changed: a channel off for network reasons is asked again at once.
  void NetworkAgain();
  // The bridge has open TCP connections or saw game traffic less than `hold` ago; false without an owner.
  bool BusyNow(base::Duration hold);

  // ---- The configuration from the backend ----

  // The completion of the running fetch for `token`, or of one started now.
  std::shared_ptr<base::Signal> Fetch(const SessionPtr& s, const std::string& token);
  // A session became connected: a fetch that failed on the network straight to the backend goes again through it.
  void ViaTunnel(const SessionPtr& s);
  // The device key's configuration: from the backend, issued for the key when the backend holds another or none,
  // with one new pair when the backend says the key is another device's.
  struct Obtained {
    AWGConfigPtr cfg;
    AWGKeyPtr key;
  };
  base::Result<Obtained> Obtain(const base::Context& ctx, const std::string& token);
  // A refusal's window: its length, reason word, and whether the configuration is dropped.
  struct Window {
    base::Duration length{};
    std::string why;
    bool drop = false;
  };
  Window OffFor(const base::Error& err) const;

  // ---- The key and the login ----

  // The end of a login: the key revoked at the backend under `token` (within 3 s, failures only logged), and the
  // stored key deleted with the state reset to no token.
  void Revoke(const std::string& token);
  void Forget();
  // A new login: the old key forgotten and its tunnels taken down. The continuation runs once the new login is
  // stored (after the old key's revoke when one is due) and asks for the new login's configuration.
  std::function<void()> Relogin(const std::string& token, bool revokeDue);

  // ---- games.servers and the report ----

  // games.servers: never an error, every failure is told in "reason".
  ipc::GamesServersResult Servers(const base::Context& ctx, bool measure);
  // Hands the gameServer setting to the bridge as its preferred server.
  void PreferSync();
  // Adds the channel's check (and finding) to a diagnostics report.
  void AddToReport(ipc::Report& report);

  // Read without the lock: a configuration for the current token is held; a selected tunnel carries new flows;
  // a backend refusal (not a network failure) is still in force.
  bool Have() const { return have_.load(); }
  bool Up() const { return up_.load(); }
  bool Denied() const;

  // For tests: a copy of the state.
  AWGState State();

 private:
  struct Snapshot {
    bool blocked = false, mayAsk = false, wanted = false, own = false, fresh = false;
    AWGConfigPtr cfg;
    AWGKeyPtr key;
  };
  Snapshot snapshot(const SessionPtr& s, const std::string& token);
  bool startBridge(const SessionPtr& s, const std::string& token, awg::PathPtr fallback, const Snapshot& snap);
  bool needLocked(const Session* s) const;
  bool mayAskLocked() const;
  bool bareLocked(const StateLock&, const Session* s);
  void bridgeReady(const SessionPtr& s);
  std::shared_ptr<base::Signal> fetchLocked(const SessionPtr& s, const std::string& token);
  void apply(const SessionPtr& s, const std::string& token, uint64_t gen, bool direct, base::Result<Obtained> outcome);
  void retryLater(const SessionPtr& s, const std::string& token, base::Duration wait);
  void refreshLoop(const SessionPtr& s, uint64_t gen);
  void waitUp(const SessionPtr& s, const std::string& token, uint64_t gen);
  void refetchIfDown(const SessionPtr& s, const std::string& token);
  void onUp(bool up);
  // The tunnels taken down (the bridge keeps its fallback path), and a configuration put on them; failures logged.
  void dropTunnels();
  bool applyTunnels(const AWGConfigPtr& cfg, const AWGKeyPtr& key);
  void afterRelogin(const std::string& token);

  void resetLocked(std::string token);
  std::map<std::string, base::Duration> burst(const base::Context& ctx);
  std::pair<std::map<std::string, base::Duration>, awg::Status> measure(const base::Context& ctx,
                                                                        const AWGConfigPtr& cfg, AWGKeyPtr key);
  bool available() const;

  Service& core_;
  std::mutex awgMu_;  // guards st_
  // Held around a start of the bridge that a measurement or a session's claim makes, taken before awgMu_: a
  // measurement starts only while its claim holds, and a session that took the claim stops what it started.
  std::mutex startMu_;
  AWGState st_;
  std::atomic<bool> have_{false};
  std::atomic<bool> up_{false};
  std::atomic<int64_t> deniedUntil_{0};  // Unix nanoseconds
};

}  // namespace app
