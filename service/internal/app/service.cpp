// The core's frame: construction, the ordered start and stop, background tasks, host hooks, and the status.
#include "service/internal/app/service.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/stack.hpp"
#include "base/task.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/actions.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/report.hpp"
#include "service/internal/app/account/rev.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/events.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/app/settings_rules.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using Millis = std::chrono::milliseconds;

constexpr auto kSlowStep = Millis(300);
constexpr int kPortTries = 50;
constexpr uint16_t kPortLow = 20000;
constexpr uint16_t kPortSpan = 12768;  // 20000 to 32767

int64_t millisSince(const base::Clock& clock, base::TimePoint began) {
  return std::chrono::duration_cast<Millis>(clock.Now() - began).count();
}

// One step of the stop: its name is the current step while it runs, and a slow one is logged.
void stopStep(const base::Clock& clock, std::atomic<const char*>& current, const char* name,
              const std::function<void()>& fn) {
  // Only the pointer is kept, so the name must be a string literal: shutdown may read it from
  // another thread while the step hangs.
  current.store(name);
  auto began = clock.Now();
  fn();
  if (auto ms = millisSince(clock, began); ms >= kSlowStep.count()) {
    base::LogInfo("остановка службы: шаг долгий", {{"шаг", name}, {"мс", ms}});
  }
}

// The initial settings, before settings.json is read: the defaults, in proxy mode where there is no TUN adapter.
ipc::Settings initialSettings(bool tunSupported) {
  ipc::Settings s = defaultSettings();
  if (!tunSupported) s.mode = std::string(ipc::mode::kProxy);
  return s;
}

}  // namespace

// A null caller has the manage right, so a path that serves outside clients must pass their peer
// info.
bool CanManage(const peer::Info* caller) { return caller == nullptr || caller->CanManage(); }

// The publisher as the core sees it: the owner's, until the core outlives its owner in a late stop worker.
class Service::PublishGate final : public ipcsrv::Publisher {
 public:
  explicit PublishGate(ipcsrv::Publisher* to) : to_(to) {}
  bool HasSubscribers(std::string_view event) const override {
    std::shared_lock lock(mu_);
    return to_ != nullptr && to_->HasSubscribers(event);
  }
  void Publish(std::string_view event, const json::Raw& data) override {
    // The shared lock is held through the call, not just the null check. That is what lets Close
    // wait for publishes under way, and why Close must not be called from inside one.
    std::shared_lock lock(mu_);
    if (to_ != nullptr) to_->Publish(event, data);
  }
  // Waits for publishes under way; none reaches the publisher afterwards.
  void Close() {
    std::unique_lock lock(mu_);
    to_ = nullptr;
  }

 private:
  mutable std::shared_mutex mu_;
  ipcsrv::Publisher* to_;
};

base::Result<std::unique_ptr<Service>> Service::New(ipcsrv::Publisher* publisher, Deps deps) {
  if (deps.DataDir.empty()) return base::Fail("app: не задан каталог данных", base::errc::kInvalid);
  // The reduced diagnostics flavour runs on what its platform hands it: without that, each of its checks would answer
  // as if the device had nothing to report.
  if (deps.Limits.DoctorLite && (!deps.Lite || !deps.Lite->Cellular || !deps.Lite->Snapshot || !deps.Lite->CertCheck)) {
    return base::Fail("app: упрощённой диагностике не передана её платформа", base::errc::kInvalid);
  }
  // Hooks left empty get working defaults from here on, so the rest of the class can call them
  // without a check.
  if (deps.Now == nullptr) deps.Now = &base::Clock::System();
  if (!deps.FreePort) deps.FreePort = FreeLocalPort;
  if (!deps.PortBusy) deps.PortBusy = LocalPortBusy;
  if (!deps.KS) deps.KS = std::make_shared<killswitch::Noop>();
  // These two have no default, so a service without them is not built at all.
  if (!deps.Protect || !deps.Unprotect) return base::Fail("app: не заданы Protect/Unprotect", base::errc::kInvalid);
  return std::unique_ptr<Service>(new Service(publisher, std::move(deps)));
}

// The parts receive a reference to a service still under construction, so their constructors may
// use only members declared before them. requests_ is a child of ctx_: stopWorker can cancel the
// requests alone first, while cancelling ctx_ ends both.
Service::Service(ipcsrv::Publisher* publisher, Deps deps)
    : d_(std::move(deps)),
      t_(d_.Timing.WithDefaults()),
      gate_(std::make_unique<PublishGate>(publisher)),
      pub_(gate_.get()),
      clock_(*d_.Now),
      ctx_(base::Context::Background(clock_).WithCancel()),
      requests_(ctx_.WithCancel()),
      settings_(std::make_unique<SettingsStore>(*this, datadir::Dir{d_.DataDir, {}}.Settings())),
      cache_(std::make_unique<ProfileCache>(*this)),
      backend_(std::make_unique<Backend>(*this)),
      account_(std::make_unique<AccountCache>(*this)),
      login_(std::make_unique<Login>(*this)),
      actions_(std::make_unique<AccountActions>(*this)),
      expiry_(std::make_unique<Expiry>(*this)),
      revisions_(std::make_unique<Revisions>(*this)),
      links_(std::make_unique<LinkSync>(*this)),
      connLogs_(std::make_unique<ConnLogs>(*this)),
      reports_(std::make_unique<ReportUpload>(*this)),
      hosts_(newHostCache()),
      own_(std::make_unique<OwnProxy>(*this)),
      sessions_(std::make_unique<Sessions>(*this)),
      games_(std::make_unique<Games>(*this)),
      gonly_(std::make_unique<GamesOnly>(*this)),
      diag_(std::make_unique<Diagnostics>(*this)),
      events_(std::make_unique<EventJournal>(*this)) {
  events_->Open();
  // The report asks for the events when it needs them, through the journal this service owns, so
  // it gets the entries present at that moment.
  reports_->Source.Events = [this] { return events_->ForReport(); };
  // Filled before Start, where rollbackPending replays the journal against this table.
  rollbacks_.emplace(std::string(state::kXrayProcess), state::XrayUndo(d_.XrayPath, d_.KillStale));
  StateLock lock(mu_);
  settings_->Store(lock, initialSettings(d_.TUNSupported));
  // Without a session conn_.mode mirrors the settings, so the status shows the configured mode;
  // Start and settingsStoredLocked keep it so.
  conn_.mode = settings_->Locked(lock).mode;
  gonly_->LiveRefresh();
}

// On the delete path the stop has already run and call_once makes this one do nothing. It does the
// work when the object is destroyed without a delete expression.
Service::~Service() { shutdown(true); }

// A destroying delete runs before the destructor and may leave the object alive. It needs that
// choice because the stop's worker can still be using the service when the time limit passes.
void Service::operator delete(Service* self, std::destroying_delete_t) {
  self->shutdown(true);
  {
    // The worker sets workerDone and reads orphaned under the same mutex, so exactly one side
    // frees the service. The block ends the lock before the object, and its share of stopping_, is
    // destroyed.
    std::lock_guard lock(self->stopping_->mu);
    // This can be false even after a quick stop: the worker fires `finished` before it sets
    // workerDone. The worker then does the freeing, a moment later.
    if (!self->stopping_->workerDone) {
      self->stopping_->orphaned = true;
      // The publisher belongs to the owner, who may destroy it as soon as this returns, so the
      // worker must be cut off from it first.
      self->gate_->Close();
      base::LogWarn("остановка службы ещё идёт — её задача закончит и освободит ядро");
      return;
    }
  }
  // With a destroying delete the language does not run the destructor, so it is called by hand
  // before the memory is released.
  self->~Service();
  ::operator delete(self);
}

// The server address cache over the service's lookup, login, subscription cache and background tasks.
std::unique_ptr<HostCache> Service::newHostCache() {
  return std::make_unique<HostCache>(HostCache::Options{
      .path = datadir::Dir{d_.DataDir, {}}.Hosts(),
      .resolve = d_.Resolve,
      .linkStored =
          [this] {
            StateLock lock(mu_);
            return login_->LoggedIn(lock);
          },
      .profileConfigs = [this]() -> std::optional<std::vector<std::string>> {
        CacheRef cache;
        {
          // Only the reference is taken under the lock; the texts are copied after it is released,
          // so a long list of profiles does not hold up the state.
          StateLock lock(mu_);
          cache = cache_->Current(lock);
        }
        // No cache at all is told apart from a cache without profiles, which gives an empty list.
        if (!cache) return std::nullopt;
        std::vector<std::string> out;
        for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
          for (const auto& p : *list) out.push_back(p.Config.text());
        }
        return out;
      },
      .goSafe = [this](std::string name, std::function<void()> fn) { goSafe(std::move(name), std::move(fn)); },
      .lifetime = ctx_,
      .resolveTimeout = t_.ResolveTimeout,
      .clock = &clock_});
}

// Works in a fixed order: leftovers of the last run are undone, settings and login are loaded, the
// first status goes out, and then the loops and the session logic start. Errors on the way, such
// as a login that cannot be read, are logged and do not fail the start.
base::Status Service::Start() {
  AfterUpdate afterUpdate;
  if (d_.ClientUpdate) {
    bindClientUpdate();
    clientup::StartupInfo info = d_.ClientUpdate->Startup();
    afterUpdate = AfterUpdate{.fromJob = info.FromJob,
                              .on = info.VPN.on,
                              .gamesOnly = info.VPN.gamesOnly,
                              .killSwitch = info.VPN.killSwitch,
                              .profileId = info.VPN.profileId,
                              .server = info.VPN.server,
                              .mode = info.VPN.mode};
  }
  // Must come before sessions_->AtStart, so that undoing an earlier run cannot touch anything this
  // run has begun.
  rollbackPending();
  datadir::Dir dir{d_.DataDir, {}};
  // Core configurations left by the last run. The result is dropped because usually there may be
  // no such file.
  for (const auto& config : {dir.XrayConfig(), dir.XrayGamesConfig()}) static_cast<void>(files::RemoveFile(config));

  ipc::Settings initial;
  {
    StateLock lock(mu_);
    // The settings are copied under the lock, the file is read without it, and the result is
    // stored under the lock again, so disk access does not block the state.
    initial = settings_->Locked(lock);
  }
  ipc::Settings loaded = settings_->Load(initial);
  // Reads `loaded`, so it has to stay above the block that moves it into the store.
  games_->LoadWant(loaded);
  {
    StateLock lock(mu_);
    conn_.mode = loaded.mode;
    settings_->Store(lock, std::move(loaded));
  }
  loadLogin();
  hosts_->loadHosts();
  bool loggedIn = false;
  bool ask = false;
  {
    StateLock lock(mu_);
    loggedIn = login_->LoggedIn(lock);
    // The start request needs all three: a login, a non-empty client token and a backend to ask.
    ask = loggedIn && !login_->Token(lock).empty() && d_.API;
  }
  // Armed on this thread before the account, refresh, expiry and revision tasks are launched, so
  // none of those can get ahead of the gate.
  if (ask) account_->ArmStartGate();
  base::LogInfo("служба запущена", {{"version", d_.Version}, {"os", d_.OS}, {"loggedIn", loggedIn}});
  publishStatus();
  if (ask) goSafe("account-start", [this] { account_->StartAsk(); });
  goSafe("refresh", [this] { cache_->RefreshLoop(); });
  goSafe("expiry", [this] { expiry_->Loop(); });
  goSafe("rev", [this] { revisions_->Loop(); });
  sessions_->LoadGeoIP();
  // Comes after settings, login and host addresses are loaded, because resuming a connection after
  // an update depends on them.
  sessions_->AtStart(afterUpdate);
  if (auto updater = d_.DoctorUpdate) goSafe("doctor-update", [this, updater] { updater->Background(ctx_); });
  if (d_.ClientUpdate) goSafe("client-update", [this] { d_.ClientUpdate->Run(ctx_); });
  if (gonly_->Enabled()) goSafe("games-only", [this] { gonly_->Loop(); });
  if (gonly_->BusyEnabled()) goSafe("awg-busy", [this] { gonly_->BusyLoop(); });
  return base::Ok();
}

// The stored login, unless the backend ended it in an earlier run.
void Service::loadLogin() {
  // When this returns true the stored secrets and the expiry are left unread, so the run begins
  // signed out.
  if (login_->LoadSignedOut()) return;
  // The two loads are independent: a failure of the first is logged and the second is still tried.
  if (auto loaded = cache_->LoadSecrets(); !loaded) {
    base::LogWarn("сохранённый вход не прочитан", {{"err", loaded.error().Message()}});
  }
  if (auto loaded = login_->LoadAPISecrets(); !loaded) {
    base::LogWarn("токен клиента или ссылка «Мобильного интернета» не прочитаны", {{"err", loaded.error().Message()}});
  }
  expiry_->Load();
}

void Service::rollbackPending() {
  if (!d_.Journal) return;
  state::RollbackPending(*d_.Journal, rollbacks_);
}

// The same rollback for callers that have no Service. Its table is built separately from the one
// in the constructor, so a new kind of undo has to be added to both.
void Rollback(const state::Journal& journal, const std::string& corePath, state::StaleKiller killStale) {
  state::Undos undos;
  undos.emplace(std::string(state::kXrayProcess), state::XrayUndo(corePath, std::move(killStale)));
  state::RollbackPending(journal, undos);
}

// Close and CloseFailed differ only in whether the session mark is removed. The first stop to run
// decides; a later call, the destructor's included, waits for it and changes nothing.
void Service::Close() { shutdown(true); }
void Service::CloseFailed() { shutdown(false); }

void Service::shutdown(bool removeMark) {
  std::call_once(stopped_, [this, removeMark] {
    auto began = clock_.Now();
    // The worker may outlive this call when a step hangs, so what it shares with us is held by shared_ptr.
    auto step = std::make_shared<std::atomic<const char*>>("начало");
    base::Signal finished;
    // The stop runs on a thread of its own so that a hung step cannot hold the owner past
    // ShutdownMax. `stopping` is captured as its own copy because the service may be gone by the
    // time the worker is done with it.
    base::Detach("shutdown", [this, removeMark, step, finished, stopping = stopping_]() mutable {
      RecoverLog("shutdown", [&] { stopWorker(removeMark, *step); });
      // RecoverLog has caught whatever the steps threw, so this is reached after a failed stop
      // too; otherwise the owner would sit out the whole time limit.
      finished.Fire();
      bool orphaned = false;
      {
        std::lock_guard lock(stopping->mu);
        stopping->workerDone = true;
        orphaned = stopping->orphaned;
      }
      if (orphaned) delete this;  // the owner let go while we ran: the core ends with us
    });

    // Built from a fresh background context and not from ctx_: the worker cancels ctx_ half way,
    // which would end this wait early and force the cores down during a normal stop.
    auto limit = base::Context::Background(clock_).WithTimeout(t_.ShutdownMax);
    bool done = base::Select(base::On(finished, [] { return true; }), base::On(limit.Done(), [] { return false; }));
    if (!done) {
      base::LogError("остановка службы затянулась — завершаем принудительно",
                     {{"шаг", std::string(step->load())}, {"прошло_мс", millisSince(clock_, began)}});
      // The worker is still stuck in some step, so the cores are stopped from this thread, past
      // whatever it waits for.
      sessions_->ForceStopCores();
    }
    // The filters go last, always, also after the time limit.
    stopStep(clock_, *step, "фильтры", [this] { sessions_->CloseFilters(); });
    base::LogInfo("служба остановлена", {{"мс", millisSince(clock_, began)}});
  });
}

void Service::stopWorker(bool removeMark, std::atomic<const char*>& step) {
  auto timed = [&](const char* name, const std::function<void()>& fn) { stopStep(clock_, step, name, fn); };
  // The requests first: what they run beyond their callers ends, then the channel waits for them, all within the
  // stop's limit.
  timed("запросы", [&] {
    requests_.Cancel();
    if (closeChannel_) closeChannel_();
  });
  // Declared outside the steps because the lock is taken in one and held through the following
  // ones: no connect can slip in between stopping the session and stopping the last cores.
  std::unique_lock<std::mutex> conn;
  timed("ожидание подключения", [&] { conn = sessions_->WaitForConnect(); });
  // From here every task that watches the service's context ends, and a later connect is refused.
  ctx_.Cancel();
  if (removeMark) timed("метка сеанса", [&] { sessions_->RemoveMark(); });
  timed("сеанс", [&] { sessions_->StopSessionForShutdown(conn); });
  timed("конец прошлого сеанса", [&] { sessions_->WaitForLastSession(); });
  timed("режим «только игры»", [&] { gonly_->Stop(); });
  timed("остаток ядер", [&] { sessions_->StopAllCores(); });
  // Released before the wait for background tasks: a task blocked on this mutex could never finish
  // while the worker held it and waited for that task.
  conn.unlock();
  if (d_.ConnLog) {
    timed("журнал соединений", [&] {
      // Detached from the service before the log itself is closed, and only after the cores have
      // been stopped.
      connLogs_->Detach();
      d_.ConnLog->Close();
    });
  }
  timed("журнал событий", [&] { events_->Close(); });
  timed("повтор фильтров", [&] { sessions_->StopKSRetry(); });
  // Every task started with goSafe must end once ctx_ is cancelled. One that ignores it keeps the
  // worker here until the time limit, and the service is then left for the worker to free.
  timed("фоновые задачи", [&] { wg_.Wait(); });
}

// An exception that left a thread's function would end the whole process, so it stops here. The
// logged stack is that of the handler, not of the place that threw.
void RecoverLog(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::LogError("сбой фоновой задачи", {{"task", name}, {"panic", e.what()}, {"stack", base::CurrentStack()}});
  } catch (...) {
    base::LogError("сбой фоновой задачи",
                   {{"task", name}, {"panic", "неизвестное исключение"}, {"stack", base::CurrentStack()}});
  }
}

void Service::goSafe(std::string name, std::function<void()> fn) {
  // The name is copied into the task, not moved, because it is also an argument of the same call
  // and the order in which arguments are evaluated is not fixed.
  wg_.Go(name, [name, fn = std::move(fn)] { RecoverLog(name, fn); });
}

// ---- Host hooks ----

void Service::OnResume() {
  RecoverLog("resume", [this] {
    base::LogInfo("пробуждение после сна");
    if (d_.DropIdle) d_.DropIdle();  // the kept connections were made on the network before the sleep
    // Follows the dropping of idle connections, so requests that the session or games code makes
    // in reaction do not pick up a dead one.
    sessions_->NewNetwork();
    sessions_->OnResume();
    gonly_->Network();
  });
}

void Service::OnSuspend() {
  RecoverLog("suspend", [] { base::LogInfo("компьютер засыпает"); });
}

void Service::OnNetworkChange() {
  RecoverLog("network-change", [this] {
    base::LogInfo("сменилась сеть");
    if (d_.DropIdle) d_.DropIdle();  // the kept connections were made on the last network
    events_->Add("net", "Сменилась сеть");
    {
      StateLock lock(mu_);
      if (!sessionLocked(lock)) {
        // Without a session the marks of the last network no longer hold.
        bool changed = restricted_ || serversBlocked_;
        restricted_ = serversBlocked_ = false;
        if (changed) publishStatusLocked(lock);
      }
    }
    sessions_->NewNetwork();
    games_->Rebind();
    sessions_->OnNetworkChange();
    gonly_->Network();
  });
}

uint64_t Service::CurrentTunLUID() { return sessions_->CurrentTunLUID(); }

// ---- Local ports ----

base::Result<uint16_t> FreeLocalPort() {
  for (int i = 0; i < kPortTries; ++i) {
    uint8_t b[2];
    // Failing random bytes end the search at once; only busy ports use up the tries.
    if (auto ok = crypto::RandomBytes(b); !ok) return base::Fail(ok.error());
    // Two bytes give 0 to 65535, which the remainder folds into the span. For 0xFF 0xFF that is
    // 65535 % 12768 = 1695, so the port is 21695.
    auto port = static_cast<uint16_t>(kPortLow + ((b[0] << 8 | b[1]) % kPortSpan));
    if (!LocalPortBusy(port)) return port;
  }
  return base::Fail("нет свободного порта на 127.0.0.1", base::errc::kBusy);
}

bool LocalPortBusy(uint16_t port) {
  // Any failure to listen counts as busy, not only a port in use, and only IPv4 loopback is
  // probed. The port is not reserved for the caller.
  auto l = net::ListenTcp(net::Endpoint{net::IpAddress::Loopback(net::Family::kV4), port});
  return !l;
}

// ---- Status ----

ipc::Status Service::statusLocked(const StateLock& lock) {
  const ipc::Settings& settings = settings_->Locked(lock);
  bool session = sessionLocked(lock);
  // An error counts as idle too, which decides below whether account and sync errors may be shown.
  bool idle = conn_.state == ipc::state::kDisconnected || conn_.state == ipc::state::kError;
  ipc::Status s;
  s.state = conn_.state;
  s.profileId = conn_.profileId;
  s.profileName = conn_.profileName;
  s.mode = conn_.mode.empty() ? settings.mode : conn_.mode;
  s.since = conn_.since;
  s.rxBytes = conn_.rxBytes;
  s.txBytes = conn_.txBytes;
  s.killSwitch.enabled = settings.killSwitch;
  s.killSwitch.active = ksActive_;
  bool loggedIn = login_->LoggedIn(lock);
  s.loggedIn = loggedIn;
  if (!loggedIn) s.signedOut = login_->SignedOut(lock);
  s.profilesRev = profilesRev_;

  s.error = conn_.error;
  // The connection's own error wins, then the account's, then the sync error, which also needs a
  // login. The last two show only while idle, so an account error does not appear over a working
  // connection.
  if (!s.error && idle) s.error = accountErr_;
  if (!s.error && idle && loggedIn) s.error = syncErr_;
  int64_t now = UnixSeconds(clock_.WallNow());
  if (loggedIn) s.expiry = expiry_->InfoLocked(lock, now);
  // Gets the error chosen so far and returns the one to show, so it has the last say over the
  // sources above.
  s.error = expiry_->ErrorLocked(lock, now, s.error);
  // Stands after every source of an error, so none can reach the user with advice the platform
  // does not offer.
  if (s.error) s.error = RewriteForPlatform(*s.error, d_.Limits);

  // True in the error state as well, as long as a session exists.
  bool running = session && conn_.state != ipc::state::kDisconnected;
  if (s.mode == ipc::mode::kProxy && running) s.httpProxy = "127.0.0.1:10809";
  s.route = "normal";
  if (conn_.route == "mobile" && running) {
    s.route = "mobile";
    s.mobileReason = conn_.routeReason;
  }
  s.portal = sessions_->PortalStatusLocked(lock);
  s.settingsPending = sessions_->SettingsPendingLocked(lock);
  connLogs_->StatusLocked(lock, s);
  s.restricted = restricted_;
  s.serversBlocked = serversBlocked_;
  // Switch marks are reported only while connected; in other states values left in conn_ stay
  // hidden.
  if (session && conn_.state == ipc::state::kConnected) {
    s.switching = conn_.switching;
    s.switchFailed = conn_.switchFailed;
  }
  if (session && conn_.autoOffer &&
      (conn_.state == ipc::state::kError || conn_.state == ipc::state::kReconnecting ||
       conn_.state == ipc::state::kConnecting)) {
    s.autoOffer = conn_.autoOffer;
  }
  // While the core is being restarted the reason comes from conn_; while it still runs, from the
  // session that has asked for the restart.
  if (session && (conn_.state == ipc::state::kReconnecting || conn_.state == ipc::state::kConnecting)) {
    s.restartFor = conn_.restartFor;
  } else if (session && conn_.state == ipc::state::kConnected) {
    s.restartFor = sess_->restartWhy;  // a restart the session has asked for and not begun
  }
  if (games_->UsedLocked(lock)) {
    s.gamesAwg = true;
    std::tie(s.gamesAwgServer, s.gamesAwgMs) = games_->PickInfo();
    s.gamesAwgBusy = gonly_->Busy();
  }
  s.gamesOnly = gonly_->StatusLocked(lock);
  s.gamesLive = gonly_->LiveNowLocked(lock);
  return s;
}

// The caller holds mu_ through building and sending, so statuses leave in the order in which the
// state changed. The event journal sees each of them before the subscribers do.
void Service::publishStatusLocked(const StateLock& lock) {
  auto status = statusLocked(lock);
  events_->NoteStatusLocked(lock, status);
  if (pub_ != nullptr) pub_->PublishValue("status", status);
}

void Service::publishStatus() {
  StateLock lock(mu_);
  publishStatusLocked(lock);
}

ipc::Status Service::Status() {
  StateLock lock(mu_);
  return statusLocked(lock);
}

std::vector<std::string> Service::Events(const base::Context&, const peer::Info* caller,
                                         std::vector<std::string> names) {
  // The log carries the service log: only for callers with the manage right.
  if (!CanManage(caller)) std::erase(names, "log");
  return names;
}

void Service::Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) {
  // Only the status has a snapshot; for a list without it nothing is sent.
  if (std::find(names.begin(), names.end(), "status") == names.end()) return;
  StateLock lock(mu_);
  auto data = json::Raw::From(json::Encode(statusLocked(lock)));
  if (!data) return;
  // Sent with mu_ still held, so a newer status cannot overtake this one. The callback must
  // therefore not call back into methods that take the lock.
  send(ipc::Event{"status", *data});
}

// ---- Settings ----

ipc::Settings Service::SettingsGet() {
  StateLock lock(mu_);
  return settings_->Get(lock);
}

tl::expected<ipc::Settings, ipc::ErrorInfo> Service::SettingsSet(const ipc::SettingsPatch& patch) {
  return settings_->Set(patch);
}

void Service::setLastProfile(const std::string& id) { settings_->SetLastProfile(id); }

void Service::settingsStoredLocked(const StateLock& lock) {
  // During a session conn_.mode stays the mode it was started with, even if the settings now name
  // another.
  if (!sessionLocked(lock)) conn_.mode = settings_->Locked(lock).mode;
  publishStatusLocked(lock);
}

void Service::settingsChanged(const SettingsChange& change) {
  // The flags guard only their own calls. The games code and the games-only mode hear of every
  // change and judge for themselves, the former from the old and new settings.
  if (change.killSwitch) sessions_->ApplyKillSwitch();
  games_->SettingsChanged(change.previous, change.next);
  if (change.gameServer) games_->PreferSync();
  if (change.mobileMode) sessions_->OnMobileModeChanged();
  gonly_->LiveRefresh();
  gonly_->StartCompat();
  gonly_->Wake();
  gonly_->Poke();
}

void Service::settingsListsChanged() { sessions_->SyncLists(); }

}  // namespace app
