// Connection sessions: starting, replacing and ending them, and the status changes that every session step makes.
#include "service/internal/app/session/sessions.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/mark.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/app/settings_rules.hpp"

namespace app {
namespace {

constexpr size_t kLogIdMax = 16;

ipc::ErrorInfo badParams(std::string message) { return ipc::ErrorInfo{"bad_params", std::move(message)}; }

const CachedProfile* findProfile(const SubCache& cache, const std::string& id) {
  for (const auto* list : {&cache.Profiles, &cache.Mobile}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const CachedProfile& p) { return p.ID == id; });
    if (it != list->end()) return &*it;
  }
  return nullptr;
}

// The id cut to 16 bytes at a character boundary, for the connect line of the log.
std::string shortID(const std::string& id) {
  if (id.size() <= kLogIdMax) return id;
  size_t n = kLogIdMax;
  while (n > 0 && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
  return id.substr(0, n);
}

}  // namespace

bool SessionPlan::OnlyOwn() const { return candidates.size() == 1 && candidates[0].ID == "own"; }

Sessions::Sessions(Service& core) : core_(core) {}
Sessions::~Sessions() = default;

std::optional<ipc::ErrorInfo> Sessions::Connect(const ConnectRequest& req) {
  const Deps& d = core_.deps();
  std::string id(text::TrimSpace(req.profileId));
  if (id.empty()) return badParams("Не указан сервер.");
  if (!validProfileID(id)) return badParams("Неверный идентификатор сервера.");
  if (!req.mode.empty() && req.mode != ipc::mode::kTun && req.mode != ipc::mode::kProxy) {
    return badParams("Неизвестный режим: нужен «tun» или «proxy».");
  }
  if (d.Limits.NoOwnProxy && id == "own") return badParams("Своего прокси на этой системе нет.");
  if (d.Limits.NoProxyMode && req.mode == ipc::mode::kProxy)
    return badParams("Режима прокси на этой системе нет: VPN работает для всего устройства.");
  if (d.Limits.DoctorLite && !req.mark && core_.diagnostics().LongNow()) {
    return ipc::ErrorInfo{"long_running", "Подключиться можно, когда проверка закончится, или остановите её сейчас.",
                          "", ""};
  }

  std::lock_guard conn(connMu_);
  if (core_.ctx_.Ended()) return ipc::ErrorInfo{"internal", "Служба останавливается. Подключитесь чуть позже."};
  if (req.mark && !markIs(req.mark)) return std::nullopt;
  std::shared_ptr<Session> old;
  std::string mode;
  std::optional<ipc::ErrorInfo> retryErr;
  std::string route, reason;
  {
    StateLock lock(core_.mu_);
    if (req.onlyThis && core_.sess_ != req.onlyThis) return std::nullopt;
    if (req.onlyIfIdle && core_.sess_) return std::nullopt;
  }
  if (id == "own" && !core_.ownProxy().Current())
    return badParams("Свой прокси не настроен. Добавьте его в списке серверов.");
  if (!req.noLiveSwitch && d.Live && id != "auto" && id != "own") {
    std::shared_ptr<Session> cur;
    std::string wanted;
    {
      StateLock lock(core_.mu_);
      cur = core_.sess_;
      wanted = req.mode.empty() ? core_.settings_->Locked(lock).mode : req.mode;
      if (wanted == ipc::mode::kTun && !d.TUNSupported) wanted = std::string(ipc::mode::kProxy);
    }
    if (cur && tryLiveSwitch(cur, id, wanted)) return std::nullopt;
  }
  if (d.ClientUpdate) {
    bool idle = false;
    {
      StateLock lock(core_.mu_);
      idle = core_.sess_ == nullptr;
    }
    if (idle && d.ClientUpdate->Status().required) {
      base::LogInfo("обновление обязательно — новое подключение не начинаем");
      return ipc::ErrorInfo{
          "update_required",
          "Эта версия Orvanta VPN больше не подключается. Нажмите «Обновить» — вход и настройки сохранятся.",
          "Нужно обновить приложение", ""};
    }
  }
  // The subscription's end refuses every server but the own proxy; an end seen by the account is asked again.
  if (id != "own") {
    std::optional<ipc::ErrorInfo> blocking, graceWait;
    {
      StateLock lock(core_.mu_);
      if (core_.login_->LoggedIn(lock)) {
        blocking = core_.expiry_->BlockingLocked(lock);
        if (!blocking) graceWait = core_.expiry_->ConnectRefusalLocked(lock);
      }
    }
    if (blocking) {
      base::LogInfo("подписка закончилась — не подключаемся", {{"code", blocking->code}});
      core_.expiry_->Recheck();
      return blocking;
    }
    if (graceWait) {
      base::LogInfo("серверы льготных дней ещё не выданы — не подключаемся");
      return graceWait;
    }
  }

  std::shared_ptr<Session> next;
  {
    StateLock lock(core_.mu_);
    const ipc::Settings& settings = core_.settings_->Locked(lock);
    mode = req.mode.empty() ? settings.mode : req.mode;
    if (mode == ipc::mode::kTun && !d.TUNSupported) mode = std::string(ipc::mode::kProxy);
    if (!core_.login_->LoggedIn(lock)) {
      return ipc::ErrorInfo{"no_subscription", "Вы ещё не вошли. Войдите через личный кабинет на сайте или бота."};
    }
    CacheRef cache = core_.cache_->Current(lock);
    const CachedProfile* found = nullptr;
    if (id != "auto" && id != "own" && cache) {
      found = findProfile(*cache, id);
      if (!found) return badParams("Такого сервера нет в подписке. Обновите список серверов.");
    }
    old = core_.sess_;
    if (old && old->profileID == id && old->mode == mode && core_.conn_.state != ipc::state::kError) {
      return std::nullopt;
    }
    if (found && found->Mobile()) {
      route = "mobile";
      reason = "manual";
    }
    if (old && old->profileID == id && old->mode == mode) retryErr = core_.conn_.error;
    if (old) old->switchReq = nullptr;

    next = std::make_shared<Session>(core_.ctx_, id, mode);
    // A TUN session may take the running games-only core over instead of starting its own.
    if (!old && mode == ipc::mode::kTun) next->adoptG = core_.gamesOnly().AdoptCandidateLocked(lock, id);
    next->boot = req.onlyIfIdle || req.mark != nullptr;
    next->mobileEvery.store(core_.timing().MobileCheckEvery);
    if (found && next->boot) next->wantProf = *found;
    next->retryErr = retryErr;
    if (req.mark && id == "auto" && validProfileID(req.mark->server)) next->prefer = req.mark->server;
    core_.sess_ = next;
    core_.expiry().ForgetAccountEndedLocked(lock);
    ConnStatus fresh;
    fresh.state = std::string(ipc::state::kConnecting);
    fresh.mode = mode;
    fresh.route = route;
    fresh.routeReason = reason;
    fresh.error = retryErr;
    if (!retryErr) portalDetected_ = false;
    if (id == "own") {
      fresh.profileId = "own";
      fresh.profileName = "Свой прокси";
    }
    core_.conn_ = fresh;
    core_.publishStatusLocked(lock);
  }

  if (old) {
    old->ctx.Cancel();
    old->done.Wait();
  }
  std::shared_ptr<Session> last;
  {
    StateLock lock(core_.mu_);
    last = ended_;
  }
  if (last && last != old) last->done.Wait();
  // The new session starts its own core: the games-only mode's core and its adapter go first, unless the session
  // is to take that core over.
  if (!next->adoptG) core_.gamesOnly().Stop();

  base::LogInfo("подключение", {{"profile", shortID(id)}, {"mode", mode}});
  markSession(next, req.mark);
  core_.goSafe("session", [this, next] { runSession(next); });
  return std::nullopt;
}

void Sessions::Disconnect() {
  core_.expiry().ClearReconnect("отключили");
  std::lock_guard conn(connMu_);
  removeMark();
  stopSessionLocked();
  core_.gamesOnly().Wake();
}

void Sessions::stopSessionLocked() {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    // A session ended on purpose: a renewal brings no automatic reconnect of one the subscription ended before.
    core_.expiry().ForgetAccountEndedLocked(lock);
    s = core_.sess_;
    if (s) {
      core_.conn_.state = std::string(ipc::state::kDisconnecting);
      core_.conn_.error.reset();
      core_.publishStatusLocked(lock);
    } else if (core_.conn_.state != ipc::state::kDisconnected) {
      core_.conn_ = ConnStatus{};
      core_.conn_.mode = core_.settings_->Locked(lock).mode;
      core_.publishStatusLocked(lock);
    }
  }
  if (!s) {
    ApplyKillSwitch();
    return;
  }
  s->ctx.Cancel();
  s->done.Wait();
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ == s) core_.sess_ = nullptr;
    core_.conn_ = ConnStatus{};
    core_.conn_.mode = core_.settings_->Locked(lock).mode;
    core_.publishStatusLocked(lock);
  }
  ApplyKillSwitch();
  base::LogInfo("отключено");
}

void Sessions::setConn(const std::shared_ptr<Session>& s, const std::function<void(ConnStatus&)>& change) {
  StateLock lock(core_.mu_);
  if (!showsLocked(lock, s)) return;
  change(core_.conn_);
  core_.conn_.mode = s->mode;
  core_.publishStatusLocked(lock);
}

// A session being stopped keeps «Отключаемся…» until it is gone: whatever its task still does in its last moments
// is not shown.
bool Sessions::showsLocked(const StateLock&, const std::shared_ptr<Session>& s) const {
  return core_.sess_ == s && !s->Ended() && core_.conn_.state != ipc::state::kDisconnecting;
}

void Sessions::endSession(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err) {
  bool marked = false;
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ == s) {
      core_.sess_ = nullptr;
      ended_ = s;
      core_.conn_ = ConnStatus{};
      core_.conn_.state = std::string(ipc::state::kError);
      core_.conn_.mode = s->mode;
      core_.conn_.error = err;
      static constexpr std::array<std::string_view, 4> kAccount = {"expired", "no_device_slot", "no_subscription",
                                                                   "traffic_limit"};
      if (std::find(kAccount.begin(), kAccount.end(), err.code) != kAccount.end()) {
        core_.expiry().NoteAccountEndedLocked(lock, s->want);
      }
      // The session that the subscription's end stopped comes back after a renewal.
      if ((err.code == "expired" || err.code == "traffic_limit") && s->want != "own") {
        marked = core_.expiry().MarkReconnectLocked(lock, s->want);
      }
      core_.publishStatusLocked(lock);
    }
  }
  if (marked) core_.expiry().SaveSubEndLater();
  base::LogWarn("подключение невозможно", {{"code", err.code}});
  ApplyKillSwitch();
}

void Sessions::failSession(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err) {
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ != s) return;
  }
  s->ctx.Cancel();
  endSession(s, err);
}

void Sessions::FailForAccount(const ipc::ErrorInfo& err, bool keepConnected) {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
    if (!s || s->profileID == "own" || (keepConnected && s->connected.load())) return;
  }
  failSession(s, err);
}

std::optional<bool> Sessions::CurrentRunRecords() {
  StateLock lock(core_.mu_);
  if (!core_.sess_ || !core_.sess_->cur) return std::nullopt;
  return core_.sess_->cur->connLog;
}

void Sessions::KickCurrent() {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
  }
  if (s) s->Kick(KickReason::kRestart);
}

void Sessions::OnSubUpdated(bool urgent) {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
  }
  if (!s) return;
  if (urgent) s->urgent.store(true);
  if (s->connected.load()) {
    syncRun(s, urgent);
  } else {
    s->Kick(KickReason::kRestart);
  }
}

APIRoute Sessions::Route() {
  StateLock lock(core_.mu_);
  auto s = core_.sess_;
  // The games-only mode's TUN core catches plain traffic as a session's would: calls go past it.
  if (!s) return APIRoute{.tun = core_.gamesOnly().HasCoreLocked(lock)};
  APIRoute r;
  r.tun = s->mode == ipc::mode::kTun;
  if (s->connected.load() && s->cur) r.socks = s->cur->healthAddr;
  return r;
}

std::string Sessions::TunnelSocks() {
  StateLock lock(core_.mu_);
  auto s = core_.sess_;
  if (!s || !s->connected.load() || !s->cur) return {};
  return s->cur->healthAddr;
}

std::vector<doctor::svcproto::Endpoint> Sessions::TunnelServers() {
  StateLock lock(core_.mu_);
  auto s = core_.sess_;
  if (!s || !s->connected.load() || !s->cur) return {};
  std::vector<CachedProfile> all;
  if (auto c = core_.cache().Current(lock)) {
    all = c->Profiles;
    all.insert(all.end(), c->Mobile.begin(), c->Mobile.end());
  }
  return tunnelEndpoints(s->cur->prof, all);
}

// ---- Hooks of the frame ----

void Sessions::OnResume() {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
  }
  if (s) s->Kick(KickReason::kResume);
}

void Sessions::OnNetworkChange() {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
  }
  if (s) s->Kick(KickReason::kNetwork);
}

uint64_t Sessions::CurrentTunLUID() {
  StateLock lock(core_.mu_);
  return core_.sess_ ? core_.sess_->tunLUID.load() : 0;
}

std::optional<ipc::ErrorInfo> Sessions::Reconnect() {
  std::lock_guard conn(connMu_);
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
    if (!s || !s->connected.load()) return std::nullopt;
  }
  base::LogInfo("переподключение по просьбе окна");
  {
    StateLock lock(core_.mu_);
    s->restartWhy = "settings";
  }
  s->restartNow.store(true);
  s->Kick(KickReason::kRestart);
  return std::nullopt;
}

void Sessions::WaitForLastSession() {
  std::shared_ptr<Session> last;
  {
    StateLock lock(core_.mu_);
    last = ended_;
  }
  if (last) last->done.Wait();
}

void Sessions::StopKSRetry() {
  std::lock_guard ks(ksMu_);
  stopKSRetryLocked();
}

void Sessions::ForceStopCores() {
  stopAllCores();
  static_cast<void>(killStaleXray());
}

void Sessions::CloseFilters() {
  std::lock_guard ks(ksMu_);
  stopKSRetryLocked();
  if (auto closed = core_.deps().KS->Close(); !closed) {
    base::LogWarn("фильтры не сняты", {{"err", closed.error()}});
  }
  StateLock lock(core_.mu_);
  ksApplied_ = {};
  core_.ksActive_ = false;
}

}  // namespace app
