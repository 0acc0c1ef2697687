// The service core: the capabilities it was given, the effective timing, the settings, the connection status and the
// state lock, with one component for each subject (each in its own header, reached through this one).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "base/task.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/status.hpp"
#include "core/ipc/update.hpp"
#include "core/state/rollback.hpp"
#include "service/internal/app/deps.hpp"
#include "service/internal/ipcsrv/bus.hpp"
#include "service/internal/ipcsrv/server.hpp"

namespace app {

class SettingsStore;
struct SettingsChange;
class ProfileCache;
class Backend;
class AccountCache;
class Login;
class AccountActions;
class Expiry;
class Revisions;
class LinkSync;
class ConnLogs;
class ReportUpload;
class Sessions;
class HostCache;
class OwnProxy;
class Games;
class GamesOnly;
class Diagnostics;
class EventJournal;
class Session;  // a connection session: joins the core with the sessions

// Proof that the state lock is held: a function that needs it takes one, so it cannot be called without it.
class StateLock {
 public:
  explicit StateLock(std::mutex& mu) : lock_(mu) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

// The core's own connection status, from which the status record is built. Written by sessions under `mu`.
struct ConnStatus {
  std::string state = std::string(ipc::state::kDisconnected);
  std::string profileId;
  std::string profileName;
  std::string mode;
  int64_t since = 0;
  std::optional<ipc::ErrorInfo> error;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::string route;
  std::string routeReason;
  std::optional<ipc::SwitchInfo> switching;
  std::optional<ipc::SwitchInfo> switchFailed;
  std::string restartFor;
  std::optional<ipc::SwitchInfo> autoOffer;
};

class Service final : public ipcsrv::Handler {
 public:
  // Builds the core; starts nothing. `publisher` may be null: then nothing is published.
  static base::Result<std::unique_ptr<Service>> New(ipcsrv::Publisher* publisher, Deps deps);
  ~Service() override;
  // Deleting the core stops it first. A stop worker still running past ShutdownMax uses the whole core, so then the
  // core is left to that worker, which destroys it when it ends; from then on it publishes nothing, since the
  // publisher's owner goes on without it.
  static void operator delete(Service* self, std::destroying_delete_t);

  // The ordered start: the rollback of what the last run left, settings, the first status, the background tasks.
  base::Status Start();
  // The control channel's connected callers, for the client updater; set once before Start.
  void SetPeers(std::function<std::vector<peer::Info>()> peers);
  // The control channel's close, which waits for every request in progress; set once before Start. The stop runs it
  // as its first step, within its limit, once the work that requests do beyond their caller (repairs) has been ended.
  void SetChannelClose(std::function<void()> close);
  // The ordered stop within ShutdownMax. Close removes the session mark; CloseFailed keeps it, so that the next start
  // restores the connection.
  void Close();
  void CloseFailed();

  // The context of work that a request starts beyond its caller's connection (a repair): it ends with the service's
  // context, and at the first step of the stop, before the control channel waits for its requests.
  const base::Context& requestWork() const { return requests_; }

  // Host hooks: power events from the service handler, network changes from the watcher.
  void OnResume();
  void OnSuspend();
  void OnNetworkChange();
  // The running session's tunnel adapter, 0 when none: the network watcher ignores its changes.
  uint64_t CurrentTunLUID();

  // The control channel's side of the core.
  std::vector<std::string> Events(const base::Context& ctx, const peer::Info* caller,
                                  std::vector<std::string> names) override;
  ipcsrv::Reply Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params) override;
  void Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) override;

  ipc::Status Status();
  ipc::Settings SettingsGet();
  tl::expected<ipc::Settings, ipc::ErrorInfo> SettingsSet(const ipc::SettingsPatch& patch);
  // The server used last; saved when it changed.
  void setLastProfile(const std::string& id);

  // Runs fn under the state lock, with the proof that it is held.
  template <typename F>
  decltype(auto) WithLock(F&& fn) {
    StateLock lock(mu_);
    return fn(static_cast<const StateLock&>(lock));
  }

  const Timing& timing() const { return t_; }
  const Deps& deps() const { return d_; }

  // The subjects' components.
  ProfileCache& cache() { return *cache_; }
  Backend& backend() { return *backend_; }
  AccountCache& account() { return *account_; }
  Login& login() { return *login_; }
  Expiry& expiry() { return *expiry_; }
  Revisions& revisions() { return *revisions_; }
  LinkSync& links() { return *links_; }
  ConnLogs& connLogs() { return *connLogs_; }
  ReportUpload& reportUpload() { return *reports_; }
  Sessions& sessions() { return *sessions_; }
  HostCache& hosts() { return *hosts_; }
  OwnProxy& ownProxy() { return *own_; }
  Games& games() { return *games_; }
  GamesOnly& gamesOnly() { return *gonly_; }
  Diagnostics& diagnostics() { return *diag_; }
  EventJournal& eventJournal() { return *events_; }

 private:
  friend class SettingsStore;
  friend class ProfileCache;
  friend class Backend;
  friend class AccountCache;
  friend class Login;
  friend class AccountActions;
  friend class Expiry;
  friend class Revisions;
  friend class LinkSync;
  friend class ConnLogs;
  friend class ReportUpload;
  friend class Sessions;
  friend class OwnProxy;
  friend class SessionsTest;   // the sessions' tests stand in for the login
  friend class SessionsBench;  // and so does their benchmark
  friend class Games;
  friend class GamesOnly;
  friend class Diagnostics;
  friend class Repairs;
  friend class LiteDiag;

  Service(ipcsrv::Publisher* publisher, Deps deps);

  // Starts a named background task counted for the stop; a failure inside is logged with its name and stack and ends
  // only that task.
  void goSafe(std::string name, std::function<void()> fn);
  void shutdown(bool removeMark);
  void stopWorker(bool removeMark, std::atomic<const char*>& step);
  void rollbackPending();
  void loadLogin();
  std::unique_ptr<HostCache> newHostCache();

  ipc::Status statusLocked(const StateLock&);
  void publishStatusLocked(const StateLock&);
  void publishStatus();
  bool sessionLocked(const StateLock&) const { return sess_ != nullptr; }
  // The stop has begun.
  bool stopping() const { return ctx_.Done().Fired(); }

  // What settings changes set off in the rest of the core.
  void settingsStoredLocked(const StateLock&);
  void settingsChanged(const SettingsChange& change);
  void settingsListsChanged();

  // The method table: each name with the operation that serves it (dispatch.cpp).
  using Serve = ipcsrv::Reply (Service::*)(const base::Context&, const peer::Info*, const json::Raw&);
  struct Method {
    std::string_view name;
    Serve serve;
  };
  static const std::array<Method, 43> kMethods;

  ipcsrv::Reply handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params);
  ipcsrv::Reply absent(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply hello(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply status(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply settingsGet(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply connect(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply disconnect(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply reconnect(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply portalOpen(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply portalClose(const base::Context&, const peer::Info*, const json::Raw&);
  std::optional<ipcsrv::Reply> ownerOnly(const peer::Info* caller);
  ipcsrv::Reply proxyGet(const base::Context&, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply proxySet(const base::Context&, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply proxyTest(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply proxyDelete(const base::Context&, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply profilesPing(const base::Context& ctx, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply settingsSet(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply mobileSet(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply logsTail(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply profiles(const base::Context& ctx, const peer::Info*, const json::Raw&);
  ipcsrv::Reply profilesRefresh(const base::Context& ctx, const peer::Info*, const json::Raw&);
  ipcsrv::Reply accountGet(const base::Context& ctx, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply loginStart(const base::Context& ctx, const peer::Info*, const json::Raw&);
  ipcsrv::Reply loginPoll(const base::Context& ctx, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply logout(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply loginLinkPreview(const base::Context& ctx, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply loginLinkRedeem(const base::Context& ctx, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply deviceRename(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply cabinetLink(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply renewLink(const base::Context& ctx, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply supportGet(const base::Context& ctx, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply connLogStart(const base::Context&, const peer::Info* caller, const json::Raw&);
  ipcsrv::Reply connLogStop(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply doctorRun(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply doctorReport(const base::Context& ctx, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply doctorCurrent(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply doctorCancel(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply doctorFix(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply doctorUndo(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  // The diagnostics' event "doctor", and what follows a long test.
  void publishDoctor(const ipc::DoctorProgress& p);
  void afterLongTest();
  ipcsrv::Reply doctorSend(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply supportSend(const base::Context& ctx, const peer::Info* caller, const json::Raw& params);
  ipcsrv::Reply updateStatus(const base::Context&, const peer::Info*, const json::Raw& params);
  ipcsrv::Reply updateCheck(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply updateApply(const base::Context&, const peer::Info*, const json::Raw&);
  ipcsrv::Reply updateSetAuto(const base::Context&, const peer::Info*, const json::Raw& params);
  ipc::UpdateStatus idleUpdateStatus();
  bool fromWindow(const peer::Info* caller);
  void bindClientUpdate();
  std::vector<clientup::Peer> updatePeers();
  std::function<std::vector<peer::Info>()> peers_;  // under mu_
  ipcsrv::Reply gamesServers(const base::Context& ctx, const peer::Info*, const json::Raw& params);

  // What the stop worker and the core's owner share: whether the worker has ended, and whether the owner has let the
  // core go before that, leaving it to the worker.
  struct Stopping {
    std::mutex mu;
    bool workerDone = false;
    bool orphaned = false;
  };
  class PublishGate;

  Deps d_;
  Timing t_;
  std::unique_ptr<PublishGate> gate_;  // forwards to the publisher until the core is orphaned
  ipcsrv::Publisher* pub_;             // the gate, never the publisher itself
  std::shared_ptr<Stopping> stopping_ = std::make_shared<Stopping>();
  base::Clock& clock_;
  base::Context ctx_;       // the service context: ends when the stop begins
  base::Context requests_;  // a child of ctx_: see requestWork
  std::function<void()> closeChannel_;
  base::TaskGroup wg_;
  std::once_flag stopped_;
  state::Undos rollbacks_;  // change kind -> its undo

  std::mutex mu_;  // the state lock; the innermost of the core's locks
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ProfileCache> cache_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<AccountCache> account_;
  std::unique_ptr<Login> login_;
  std::unique_ptr<AccountActions> actions_;
  std::unique_ptr<Expiry> expiry_;
  std::unique_ptr<Revisions> revisions_;
  std::unique_ptr<LinkSync> links_;
  std::unique_ptr<ConnLogs> connLogs_;
  std::unique_ptr<ReportUpload> reports_;
  std::unique_ptr<HostCache> hosts_;
  std::unique_ptr<OwnProxy> own_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Games> games_;
  std::unique_ptr<GamesOnly> gonly_;
  std::unique_ptr<Diagnostics> diag_;
  std::unique_ptr<EventJournal> events_;  // opened only with the reduced diagnostics flavour
  ConnStatus conn_;
  std::shared_ptr<Session> sess_;  // the current session, none while disconnected
  bool ksActive_ = false;          // the last applied filter policy blocks traffic outside the tunnel
  int64_t profilesRev_ = 0;
  std::optional<ipc::ErrorInfo> accountErr_;  // the last failed account request
  std::optional<ipc::ErrorInfo> syncErr_;     // the last failed subscription synchronisation
  bool restricted_ = false;
  bool serversBlocked_ = false;
};

// Whether a caller may manage the VPN: no identity (a call from inside the service), the console's user, or an
// administrator.
bool CanManage(const peer::Info* caller);

// Runs fn as the core runs each background task and host hook: a failure inside is logged as a failed background
// task with the name, its value and the stack, and ends only fn.
void RecoverLog(const std::string& name, const std::function<void()>& fn);

// The defaults of Deps.FreePort and Deps.PortBusy: a random free TCP port on 127.0.0.1 from 20000 to 32767, and
// whether a port there cannot be listened on.
base::Result<uint16_t> FreeLocalPort();
bool LocalPortBusy(uint16_t port);

// Undoes what an earlier run left in the journal with a core of nothing but these: uninstall's rollback.
void Rollback(const state::Journal& journal, const std::string& corePath, state::StaleKiller killStale);

}  // namespace app
