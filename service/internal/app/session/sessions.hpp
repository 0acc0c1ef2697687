// Connection sessions: the only way a VPN session starts, is replaced or ends, and what the rest of the core asks
// of the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace base {
class Context;
struct Field;
}  // namespace base
namespace doctor::svcproto {
struct Endpoint;
}  // namespace doctor::svcproto
namespace health {
struct Result;
}  // namespace health
namespace reach {
struct Server;
}  // namespace reach
namespace xcfg {
struct Options;
}  // namespace xcfg

namespace app {

class Service;
class Session;
class StateLock;
struct SessionMark;
struct Run;
struct CachedProfile;
struct SubCache;
struct StartResult;
struct SwitchReq;
struct LiveKey;
struct ConnStatus;

// The servers a round tries, in order, and over which route.
struct SessionPlan {
  std::vector<CachedProfile> candidates;
  std::string route;   // "normal" or "mobile"
  std::string reason;  // on the mobile route: "manual" or "auto"
  bool single = false;
  std::optional<ipc::ErrorInfo> error;

  bool OnlyOwn() const;
};

// The connection that a client installation recorded before it stopped the service, and whether one has just
// ended (then the start restores that connection, or none, and never connects by itself).
struct AfterUpdate {
  bool fromJob = false;
  bool on = false;
  bool gamesOnly = false;
  bool killSwitch = false;
  std::string profileId;
  std::string server;
  std::string mode;
};

// One stored ping of a server past the tunnel.
struct StoredPing {
  ipc::PingResult result;
  base::TimePoint at;
  bool full = false;  // measured by a full ping (three tries)
};

// What `Connect` is asked to do; each caller sets the flags that fit it.
struct ConnectRequest {
  std::string profileId;                    // "auto", "own" or a profile's id
  std::string mode;                         // "tun", "proxy", or empty for the settings' mode
  std::shared_ptr<const SessionMark> mark;  // a restore: only while this is still the current mark
  bool noLiveSwitch = false;
  std::shared_ptr<Session> onlyThis;  // only while this is still the current session
  bool onlyIfIdle = false;            // only when no session exists
};

// Where backend calls go through the tunnel: the current core's health SOCKS address (empty when none is
// connected), and whether the session runs in TUN mode.
struct APIRoute {
  std::string socks;
  bool tun = false;
};

class Sessions {
 public:
  explicit Sessions(Service& core);
  ~Sessions();

  // Starts or replaces the session; none when the request was taken or needed nothing, the outcome following as
  // status changes.
  std::optional<ipc::ErrorInfo> Connect(const ConnectRequest& request);
  // Ends the current session, if any.
  void Disconnect();
  // After a subscription refresh: the running or waiting session takes the new list; `urgent` applies a changed
  // configuration of the current server at once.
  void OnSubUpdated(bool urgent);
  APIRoute Route();

  // Reads once, at start, which codes the core's geo file holds, for the configuration builder.
  void LoadGeoIP();
  // The hooks of the service's frame.
  void OnResume();
  void OnNetworkChange();
  // A new network generation: reachability checks of the last network no longer count.
  void NewNetwork();
  // The mobile-mode setting changed: the session plans again.
  void OnMobileModeChanged();
  // The mobile route's link as the account answer for this token gives it (empty: no active package); a new or
  // stale link is fetched in the background.
  void SetMobileURL(const std::string& token, std::string link);
  // Forgets the mobile link, its file and its profiles.
  void ClearMobile(std::string_view why);
  // Fetches the mobile profiles when a link is set and no long network check runs, on the caller's task.
  void RefreshMobile();
  // Downloads the mobile link's profiles into the cache; one at a time.
  void FetchMobile();
  uint64_t CurrentTunLUID();
  // Before the status method answers: fresh counters, waited for at most 100 ms.
  void RefreshStatsNow();
  // Brings the filters to the policy that the current state wants.
  void ApplyKillSwitch();
  // The doctor program that the filters let through while a session exists; empty for none.
  void SetDoctorAppLocked(const StateLock&, std::string path) { doctorApp_ = std::move(path); }
  const std::string& DoctorAppLocked(const StateLock&) const { return doctorApp_; }
  // The captive-portal window: opened on request between attempts, closed by the user.
  std::optional<ipc::ErrorInfo> OpenPortal(int64_t& until);
  void ClosePortal();
  std::optional<ipc::PortalState> PortalStatusLocked(const StateLock&);
  // After the program lists changed: the running core takes them live, or restarts when it must.
  void SyncLists();
  bool SettingsPendingLocked(const StateLock&);
  // Asks the running session for a restart with fresh settings; without a connected session it does nothing. Its
  // callers answer a refusal as they answer one of Connect.
  std::optional<ipc::ErrorInfo> Reconnect();
  // The ordered stop's steps, which the service's stop worker runs in its order. The first takes the connect lock,
  // waiting for a connect in progress; the worker holds it until the cores are stopped, so no connect starts between.
  std::unique_lock<std::mutex> WaitForConnect() { return std::unique_lock(connMu_); }
  void RemoveMark() { removeMark(); }
  // The caller holds the connect lock.
  void StopSessionForShutdown(const std::unique_lock<std::mutex>&) { stopSessionLocked(); }
  // Waits for the end of the session that ended last.
  void WaitForLastSession();
  // At the end of the start: restores the connection that an abnormal stop interrupted, or connects by itself when
  // the settings ask for it.
  void AtStart(const AfterUpdate& after = {});
  // The connection an installation recorded, as a fresh mark that the restore reconnects from.
  std::shared_ptr<const SessionMark> restoreAfterUpdate(const AfterUpdate& vpn);
  // The VPN as an installation records it: on, profile, server, mode.
  AfterUpdate VPNForUpdate();
  void StopAllCores() { stopAllCores(); }
  void StopKSRetry();
  void ForceStopCores();
  void CloseFilters();
  // The connected run's health SOCKS address, for traffic that must pass through the tunnel.
  std::string TunnelSocks();
  // The endpoints of the server that the connected tunnel goes to; none while not connected.
  std::vector<doctor::svcproto::Endpoint> TunnelServers();
  // Whether the current session's core run records access lines; none without a session or a run.
  std::optional<bool> CurrentRunRecords();
  // Sends the current session a restart kick without blocking, so that its supervisor looks at its flags at once.
  void KickCurrent();
  // Ends the current session for the account's word (an ended subscription, spent traffic, a refused device): never
  // the own proxy's session, and with `keepConnected` not a connected one. Called on a task of its own.
  void FailForAccount(const ipc::ErrorInfo& err, bool keepConnected);

  // The order of automatic candidates (exposed for the diagnostics' best-server search).
  std::vector<CachedProfile> OrderAuto(const std::vector<CachedProfile>& list, const std::string& last,
                                       const std::string& prefer);
  // Stores ping results, as the ping of the profiles does.
  void StorePings(const std::vector<ipc::PingResult>& results);
  // The method profiles.ping: the main and mobile profiles (or those named), pinged in full.
  std::optional<ipc::ErrorInfo> ProfilesPing(const base::Context& ctx, const std::vector<std::string>& ids,
                                             std::vector<ipc::PingResult>& out);
  // Pings the profiles' servers past the tunnel, reusing stored results younger than maxAge.
  std::map<std::string, ipc::PingResult> PingProfiles(const base::Context& ctx,
                                                      const std::vector<CachedProfile>& profiles, base::Duration maxAge,
                                                      bool full);

 private:
  friend class SessionsTest;
  friend class Games;  // the games channel follows the lists a session wants
  friend class GamesOnly;
  friend class MobileTest;
  friend class LiteDiag;  // the reduced diagnostics' repairs choose servers as a session does

  // Connect and disconnect.
  void stopSessionLocked();
  void setConn(const std::shared_ptr<Session>& s, const std::function<void(ConnStatus&)>& change);
  // The status is the session's to change: it is the current one, not ended and not being stopped.
  bool showsLocked(const StateLock&, const std::shared_ptr<Session>& s) const;
  // A session is connected through a normal server.
  bool normalConnectedLocked(const StateLock&) const;
  void endSession(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err);
  void failSession(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err);

  // The session task and its rounds.
  struct Backoff;
  void runSession(const std::shared_ptr<Session>& s);
  int runPlan(const std::shared_ptr<Session>& s, Backoff& b, std::optional<ipc::ErrorInfo>& roundErr, SessionPlan plan);
  bool afterRoundFailed(const std::shared_ptr<Session>& s, std::optional<ipc::ErrorInfo>& roundErr,
                        const SessionPlan& plan);
  bool ownRoundFailed(const std::shared_ptr<Session>& s, std::optional<ipc::ErrorInfo>& roundErr);
  std::optional<ipc::SwitchInfo> autoOffer(const std::shared_ptr<Session>& s, bool force,
                                           const std::optional<ipc::ErrorInfo>& roundErr, const SessionPlan& plan);
  bool hardFailureWait(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err, bool rejected,
                       const SessionPlan& plan);
  void finishSession(const std::shared_ptr<Session>& s, bool faulted);
  std::optional<ipc::ErrorInfo> accountProblem();

  // The plan.
  SessionPlan makePlan(const std::shared_ptr<Session>& s);
  bool planChanged(const std::shared_ptr<Session>& s, const SessionPlan& plan, const CachedProfile& cand);
  std::optional<ipc::ErrorInfo> ensureProfiles(const std::shared_ptr<Session>& s);
  void startPreping(const std::shared_ptr<Session>& s);
  std::vector<CachedProfile> normalProfiles();
  std::vector<CachedProfile> mobileCands(const SubCache& cache);
  std::map<std::string, ipc::PingResult> pingSnapshot();
  bool allPingDead(const std::vector<CachedProfile>& list);
  bool allPingDead(const std::vector<CachedProfile>& list, const std::map<std::string, ipc::PingResult>& pings);

  // One core run.
  base::Result<std::string> build(std::string_view host, const xcfg::Options& o);
  StartResult startRun(const std::shared_ptr<Session>& s, base::Duration readyTimeout, const base::Signal* pinged,
                       const std::function<bool()>& abandon, const CachedProfile& cand);
  StartResult waitReady(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, base::Duration readyTimeout,
                        const base::Signal* pinged, const std::function<bool()>& abandon, const CachedProfile& cand);

  // Supervision.
  struct WatchEnd;
  void onConnected(const std::shared_ptr<Session>& s, const std::string& route, const std::string& reason,
                   const CachedProfile& cand);
  WatchEnd watch(const std::shared_ptr<Session>& s, const std::string& route, const std::string& reason,
                 const SessionPlan& plan, const CachedProfile& cand);
  health::Result probe(const base::Context& ctx, const std::string& addr, base::Duration timeout, int depth);
  bool networkProbeOK(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  std::optional<int64_t> sampleBytes(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  void syncRun(const std::shared_ptr<Session>& s, bool urgent);
  bool findTun(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, base::Duration wait);
  void trackTun(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  void syncTun(const std::shared_ptr<Session>& s);
  bool pause(const std::shared_ptr<Session>& s, base::Duration d);
  bool pauseNoTunnel(const std::shared_ptr<Session>& s, base::Duration d);
  void setWaiting(const std::shared_ptr<Session>& s, bool on);

  // Stopping runs and the core set.
  void stopRun(const std::shared_ptr<Session>& s);
  bool killStaleXray();
  bool stopProcess(const std::shared_ptr<Run>& r, std::string_view failed);
  void journalDone(const std::string& id);
  void coreAdd(const std::shared_ptr<Run>& r);
  void coreForget(const std::shared_ptr<Run>& r);
  void stopAllCores();
  std::vector<std::string> autoFallbackTags(std::string_view host, const std::string& prefer, size_t max,
                                            const std::vector<std::string>& prefixes);

  // The reachability check past the tunnel and the mobile route.
  struct ReachCall;
  using ReachRef = std::shared_ptr<ReachCall>;
  ReachRef startReach(bool bind, bool force);
  void runReach(const ReachRef& call, bool bind, const std::vector<reach::Server>& servers);
  std::string awaitReach(const base::Context& ctx, const ReachRef& call);
  bool reachCurrent(const ReachRef& call);
  bool reachPortal(const ReachRef& call);
  std::string reachDone(const ReachRef& call);  // the verdict of a finished check, without waiting
  void forgetReach();
  std::vector<reach::Server> reachServers(const SubCache* cache);
  // False where a connected normal server refuses the mark.
  bool setRestricted(bool on);
  bool setServersBlocked(bool on);
  bool canGoMobile(const std::shared_ptr<Session>& s);
  void goMobile(const std::shared_ptr<Session>& s);
  void pingMobile(const std::shared_ptr<Session>& s);
  std::vector<CachedProfile> orderByPing(const std::vector<CachedProfile>& list);

  // The captive-portal window.
  void declinePortal(const std::shared_ptr<Session>& s);
  bool portalWindow(const std::shared_ptr<Session>& s);
  std::string portalWait(const std::shared_ptr<Session>& s);
  void setPortalDetected(bool on);

  // Live edits of the program lists.
  LiveKey coreKeyLocked(const StateLock&, const Session& s);
  std::string listsRestartLocked(const StateLock&, const Session& s, const Run& r);
  // Asks the session task to restart the core for the lists; true when this call asked first.
  bool askRestartForListsLocked(const StateLock&, Session& s);
  // Logs the restart `reason` when `first`, and kicks the session task.
  void restartKick(Session& s, bool first, const std::string& reason);
  // Lets the games channel follow the lists the core now runs.
  void followGames(const std::shared_ptr<Session>& s);
  void applyLists(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  // Applies the list changes flagged while another held the run's edit lock; false when another holds it now.
  bool drainLists(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);

  // Live server switches.
  bool tryLiveSwitch(const std::shared_ptr<Session>& s, const std::string& id, const std::string& mode);
  bool liveSwitch(const std::shared_ptr<Session>& s, const std::shared_ptr<const SwitchReq>& req,
                  CachedProfile& target);
  int liveSwitchLocked(const base::Context& ctx, const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r,
                       const CachedProfile& target);
  // Sends a core whose routing change failed its former routing, and removes the outbounds added for the change.
  // Where the core takes neither, its rules are gone: the session restarts the core, `lostLog` says so, and false.
  bool liveRollback(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, const std::string& routing,
                    const std::vector<std::string>& added, std::string_view lostLog);
  bool checkServerWithin(const base::Context& ctx, const std::string& addr, base::Duration limit);
  void switchStayed(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, const CachedProfile& target);
  void switchRestart(const std::shared_ptr<Session>& s, const std::string& id);

  // The session mark.
  std::string markPath() const;
  int64_t unixNow() const;
  base::Status writeMarkLocked();
  void removeMarkLocked();
  void removeMark();
  bool markIs(const std::shared_ptr<const SessionMark>& mark);
  void markSession(const std::shared_ptr<Session>& s, const std::shared_ptr<const SessionMark>& mark);
  void touchMark(const std::shared_ptr<Session>& s, bool healthy);
  std::shared_ptr<const SessionMark> pendingRestore(bool loggedIn, bool autoConnect);
  // Logs a line about a restore from `mark` at level info, with the mark's profile and server before `extra`.
  void logMark(std::string_view message, const SessionMark& mark, std::initializer_list<base::Field> extra);
  void restoreSession(const std::shared_ptr<const SessionMark>& mark);
  std::string autoConnectID();

  // Counters.
  void statsLoop(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  void readStats(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, base::Duration timeout);

  // The kill-switch policy.
  killswitch::Policy desiredPolicyLocked(const StateLock&);
  killswitch::Policy applyPolicy(const killswitch::Policy& want, const killswitch::Policy& prev, bool& ok);
  // The wanted policy less the program permits the system could not identify, brought into force; none when even
  // that is refused.
  std::optional<killswitch::Policy> withoutUnknownPrograms(killswitch::Engine& engine, const killswitch::Policy& want);
  void scheduleKSRetryLocked();
  void stopKSRetryLocked();

  Service& core_;
  std::mutex connMu_;               // serialises connect, disconnect and the stop; taken before the state lock
  std::shared_ptr<Session> ended_;  // the last session that ended with an error (under the state lock)
  bool portalDetected_ = false;     // a captive portal was seen on this network (under the state lock)
  std::set<std::string> geoIP_;

  std::mutex markMu_;  // guards the mark; never held with the state lock, taken after the connect lock
  std::shared_ptr<const SessionMark> mark_;
  std::weak_ptr<Session> markOwner_;
  base::TimePoint markWroteAt_{};

  std::mutex coreMu_;  // guards only the core set
  std::set<std::shared_ptr<Run>> cores_;

  struct PingFlight;
  std::pair<health::Result, bool> pingTarget(const base::Context& ctx, const base::Queue<int>& slots,
                                             const std::string& host, int port, bool full, bool bind);
  std::mutex pingMu_;  // guards the stored pings and the probes in flight; never held across the network
  std::map<std::string, StoredPing> pings_;
  std::map<std::string, std::shared_ptr<PingFlight>> flights_;

  std::mutex mobileFetchMu_;  // held for a whole mobile download; taken before everything the download takes

  std::mutex reachMu_;  // guards the four below; taken before the state lock
  ReachRef reachRun_;   // the check running now
  ReachRef reachLast_;  // the last finished check of the current generation
  base::TimePoint reachAt_{};
  uint64_t reachGen_ = 0;  // the network generation: +1 on every new network

  std::shared_ptr<base::Signal> statsRead_;  // an on-demand read in flight (under the state lock)

  std::mutex ksMu_;                         // held for a whole application of the filters; taken before the state lock
  killswitch::Policy ksApplied_;            // under the state lock
  std::shared_ptr<base::Context> ksRetry_;  // the pending retry, ending at its pause (under ksMu_)
  base::Duration ksRetryWait_{};            // under ksMu_
  std::string doctorApp_;                   // under the state lock
};

}  // namespace app
