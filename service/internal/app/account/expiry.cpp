// The subscription's end and grace: the state from the account's answers and the panel's refusals, sub-end.json, and
// what the status and the connect operation make of it.
#include "service/internal/app/account/expiry.hpp"

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// The label of the account key: fixed in every build, so a mark written by one build is read by the next.
constexpr std::string_view kKeyLabel = "orv-acct|1";
static_assert(kKeyLabel.size() == 10);

constexpr int kWriteTries = 3;
constexpr auto kWritePause = 150ms;

struct MarkFile {
  std::string profile;
  std::string account;
  int64_t at = 0;

  static constexpr auto kJson =
      json::Record(json::Member("profile", &MarkFile::profile), json::Member("account", &MarkFile::account),
                   json::Member("at", &MarkFile::at));
};

// sub-end.json.
struct SubEndFile {
  std::string state;
  int64_t endedAt = 0;
  int64_t graceUntil = 0;
  bool trafficOut = false;
  std::optional<MarkFile> reconnect;

  static constexpr auto kJson = json::Record(
      json::Member("state", &SubEndFile::state), json::Optional("endedAt", &SubEndFile::endedAt),
      json::Optional("graceUntil", &SubEndFile::graceUntil), json::Optional("trafficOut", &SubEndFile::trafficOut),
      json::Optional("reconnect", &SubEndFile::reconnect));
};

ipc::ErrorInfo endedError() {
  return {"expired",
          "Серверы отключены. Продлите подписку — приложение само получит новые серверы, входить заново не нужно.",
          "Подписка закончилась", ""};
}
ipc::ErrorInfo trafficOutError() {
  return {"traffic_limit",
          "Подписка закончилась, и трафик на льготные дни израсходован. Продлите подписку — серверы вернутся сами.",
          "Льготный трафик закончился", ""};
}
ipc::ErrorInfo graceWaitError() {
  return {"expired", "Подключаем льготные серверы — это занимает до минуты.", "Подписка закончилась", ""};
}

std::optional<ipc::ErrorInfo> blockingError(const ExpiryState* s) {
  if (!s) return std::nullopt;
  if (s->State == "ended") return endedError();
  if (s->State == "grace" && s->TrafficOut) return trafficOutError();
  return std::nullopt;
}

bool same(const ExpiryState* a, const ExpiryState* b) { return (!a && !b) || (a && b && *a == *b); }

}  // namespace

std::string AccountKey(std::string_view token) {
  if (token.empty()) return {};
  std::string input = std::string(kKeyLabel) + std::string(token);
  auto digest = crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  return text::Hex(std::span<const uint8_t>(digest.data(), 6));
}

std::optional<ExpiryState> ExpiryFrom(const clientapi::Account& a) {
  if (a.State == "ended") return ExpiryState{"ended", UnixSeconds(a.EndedAt), 0, false};
  if (a.State == "grace") {
    bool out = a.GraceTraffic && a.GraceTraffic->Out();
    return ExpiryState{"grace", UnixSeconds(a.EndedAt), UnixSeconds(a.GraceUntil), out};
  }
  return std::nullopt;
}

Expiry::Expiry(Service& core) : core_(core) {}

int64_t Expiry::nowUnix() const { return UnixSeconds(core_.clock_.WallNow()); }

void Expiry::ResetLocked(const StateLock&) {
  expiry_.reset();
  reconnect_.reset();
  botActive_ = false;
  needFresh_ = false;
  core_.syncErr_.reset();
  accountEndedAt_ = 0;
  accountEndedID_.clear();
  endSeen_ = 0;
}

void Expiry::ReloginLocked(const StateLock& lock) {
  auto kept = expiry_;
  const bool fresh = needFresh_;
  const int64_t seen = endSeen_;
  ResetLocked(lock);
  expiry_ = std::move(kept);
  needFresh_ = fresh;
  endSeen_ = seen;
}

void Expiry::NoteAccountEndedLocked(const StateLock&, const std::string& profile) {
  accountEndedAt_ = nowUnix();
  accountEndedID_ = profile;
}

// ---- sub-end.json ----

void Expiry::Load() {
  std::string path = datadir::Dir{core_.d_.DataDir, {}}.SubEnd();
  auto raw = files::ReadFile(path, 64 * 1024);
  if (!raw) {
    if (!raw.error().Is(base::errc::kNotFound)) {
      base::LogWarn("отметка о закончившейся подписке не прочитана", {{"err", raw.error().Message()}});
    }
    return;
  }
  auto file = json::Decode<SubEndFile>(*raw);
  bool tookState = false, tookMark = false;
  std::shared_ptr<const ExpiryState> state;
  {
    StateLock lock(core_.mu_);
    if (file && core_.login().LoggedIn(lock)) {
      if (file->state == "grace" || file->state == "ended") {
        expiry_ = std::make_shared<const ExpiryState>(
            ExpiryState{file->state, file->endedAt, file->graceUntil, file->state == "grace" && file->trafficOut});
        state = expiry_;
        tookState = true;
      }
      std::string key = AccountKey(core_.login().Token(lock));
      if (file->reconnect && !file->reconnect->account.empty() && file->reconnect->account == key) {
        reconnect_ = std::make_shared<const ReconnectMark>(
            ReconnectMark{file->reconnect->profile, file->reconnect->account, file->reconnect->at});
        tookMark = true;
      }
    }
  }
  if (!tookState && !tookMark) static_cast<void>(files::RemoveFile(path));
  if (tookState) {
    base::LogInfo("подписка закончилась — по последнему ответу бота",
                  {{"state", state->State}, {"trafficOut", state->TrafficOut}});
  }
  if (tookMark) base::LogInfo("VPN оборвался из-за конца подписки — после продления подключимся сами");
}

void Expiry::WriteSubEnd() {
  SubEndFile file;
  bool remove = false;
  {
    StateLock lock(core_.mu_);
    remove = (!expiry_ && !reconnect_) || !core_.login().LoggedIn(lock);
    if (expiry_) file = {expiry_->State, expiry_->EndedAt, expiry_->GraceUntil, expiry_->TrafficOut, {}};
    if (reconnect_) file.reconnect = MarkFile{reconnect_->Profile, reconnect_->Account, reconnect_->At};
  }
  std::string path = datadir::Dir{core_.d_.DataDir, {}}.SubEnd();
  if (remove) {
    if (!core_.login().RemoveRetry({path}).empty()) base::LogWarn("отметка о закончившейся подписке не удалена");
    return;
  }
  std::string text = json::Encode(file);
  base::Status written = base::Ok();
  for (int i = 0; i < kWriteTries; ++i) {
    if (i > 0 && !core_.ctx_.Sleep(kWritePause)) break;
    written = datadir::WriteFileAtomic(path, text, 0600);
    if (written) return;
  }
  base::LogWarn("отметка о закончившейся подписке не сохранена", {{"err", written.error().Message()}});
}

void Expiry::SaveSubEndLater() {
  core_.goSafe("sub-end-save", [this] {
    std::lock_guard secrets(core_.login().SecretsMu());
    WriteSubEnd();
  });
}

// ---- The reconnect mark ----

bool Expiry::MarkReconnectLocked(const StateLock& lock, const std::string& profile) {
  std::string key = AccountKey(core_.login().Token(lock));
  if (key.empty() || !core_.login().LoggedIn(lock) || profile.empty() || profile == "own") return false;
  if (reconnect_ && reconnect_->Profile == profile && reconnect_->Account == key) return false;
  reconnect_ = std::make_shared<const ReconnectMark>(ReconnectMark{profile, key, nowUnix()});
  return true;
}

std::optional<std::string> Expiry::ReconnectWantedLocked(const StateLock& lock) const {
  if (!reconnect_ || reconnect_->Account.empty()) return std::nullopt;
  if (reconnect_->Account != AccountKey(core_.login().Token(lock))) return std::nullopt;
  return reconnect_->Profile;
}

void Expiry::ClearReconnect(std::string_view why) {
  bool cleared = false;
  {
    StateLock lock(core_.mu_);
    cleared = ClearReconnectLocked(lock);
  }
  if (cleared) ReconnectCleared(why);
}

bool Expiry::ClearReconnectLocked(const StateLock& /*lock*/) {
  if (!reconnect_) return false;
  reconnect_.reset();
  return true;
}

void Expiry::ReconnectCleared(std::string_view why) {
  base::LogInfo("отметка «подключиться после продления» снята", {{"why", why}});
  SaveSubEndLater();
}

// ---- Predicates ----

int64_t Expiry::EndPassedLocked(const StateLock& lock, int64_t now) const {
  if (expiry_) return 0;
  const ipc::AccountInfo* entry = core_.account().CachedLocked(lock);
  if (!entry || !entry->available || entry->expiresAt <= 0) return 0;
  bool active = entry->state == "active" || (entry->state.empty() && entry->active);
  if (!active || now < entry->expiresAt) return 0;
  return entry->expiresAt;
}

std::optional<int64_t> Expiry::GraceWaitLocked(const StateLock& lock, int64_t now) const {
  if (!core_.login().LoggedIn(lock) || !core_.accountErr_ || core_.accountErr_->code != "expired") {
    return std::nullopt;
  }
  int64_t end = 0;
  if (!expiry_) {
    end = EndPassedLocked(lock, now);
  } else if (expiry_->State == "grace" && !expiry_->TrafficOut) {
    end = expiry_->EndedAt;
  } else {
    return std::nullopt;
  }
  auto window = std::chrono::duration_cast<std::chrono::seconds>(core_.t_.GraceRefetchFor).count();
  if (end > 0 && now - end < window) return end;
  return std::nullopt;
}

std::optional<int64_t> Expiry::GraceLikeLocked(const StateLock& lock, int64_t now) const {
  if (expiry_) {
    if (expiry_->State == "grace" && !expiry_->TrafficOut) return expiry_->EndedAt;
    return std::nullopt;
  }
  int64_t e = EndPassedLocked(lock, now);
  if (e > 0) return e;
  return std::nullopt;
}

std::optional<ipc::ExpiryInfo> Expiry::InfoLocked(const StateLock& lock, int64_t now) const {
  if (auto end = GraceWaitLocked(lock, now)) {
    return ipc::ExpiryInfo{"grace", *end, expiry_ ? expiry_->GraceUntil : 0, false, true};
  }
  std::optional<ExpiryState> base;
  if (expiry_) {
    base = *expiry_;
  } else if (endSeen_ > 0) {
    base = ExpiryState{"grace", endSeen_, 0, false};
  }
  bool trafficOut = core_.accountErr_ && core_.accountErr_->code == "traffic_limit" && !botActive_;
  if (!base && !trafficOut) return std::nullopt;
  ipc::ExpiryInfo info;
  info.state = base ? base->State : "grace";
  info.endedAt = base ? base->EndedAt : 0;
  info.graceUntil = base ? base->GraceUntil : 0;
  info.trafficOut = info.state != "ended" && (trafficOut || (base && base->TrafficOut));
  return info;
}

std::optional<ipc::ErrorInfo> Expiry::ErrorLocked(const StateLock& lock, int64_t now,
                                                  std::optional<ipc::ErrorInfo> err) const {
  bool loggedIn = core_.login().LoggedIn(lock);
  if (err && err->code == "no_subscription" && loggedIn && expiry_ && expiry_->State == "ended") return endedError();
  if (err && err->code == "expired" && GraceWaitLocked(lock, now)) return graceWaitError();
  if (!err) return err;
  if (err->code != "expired" && err->code != "traffic_limit") return err;
  if (!loggedIn || expiry_ || !botActive_ || EndPassedLocked(lock, now) != 0) return err;
  return ipc::ErrorInfo{
      "panel_unavailable",
      "Получаем список серверов: сервер подписок ещё не обновился. Пробуем снова сами — обычно это несколько минут.",
      "Подписка действует", ""};
}

std::optional<ipc::ErrorInfo> Expiry::BlockingLocked(const StateLock&) const { return blockingError(expiry_.get()); }

std::optional<ipc::ErrorInfo> Expiry::ConnectRefusalLocked(const StateLock& lock) {
  if (auto blocking = blockingError(expiry_.get())) return blocking;
  if (GraceWaitLocked(lock, nowUnix())) return graceWaitError();
  return std::nullopt;
}

void Expiry::SubFailedLocked(const StateLock& lock, int64_t now) {
  if (auto end = GraceWaitLocked(lock, now); end && !expiry_) endSeen_ = *end;
}

void Expiry::SubServedLocked(const StateLock&) {
  if (!expiry_ || !expiry_->TrafficOut) return;
  ExpiryState next = *expiry_;
  next.TrafficOut = false;
  expiry_ = std::make_shared<const ExpiryState>(next);
  core_.goSafe("expiry-save", [this] {
    std::lock_guard secrets(core_.login().SecretsMu());
    WriteSubEnd();
  });
}

void Expiry::DownloadedLocked(const StateLock& lock) {
  SubServedLocked(lock);
  needFresh_ = false;
  if (subSyncing_) subSyncWake_.Notify();
}

// The session that the subscription's end takes away: any but one through the user's own proxy, which needs no
// server of the subscription and keeps running.
bool Expiry::subscriptionSessionLocked(const StateLock&) const {
  return core_.sess_ && core_.sess_->profileID != "own";
}

void Expiry::failSessionLater(const char* task, const ipc::ErrorInfo& err, bool keepConnected) {
  core_.goSafe(task, [this, err, keepConnected] { core_.sessions().FailForAccount(err, keepConnected); });
}

// ---- The account's answer ----

bool Expiry::ApplyAccountState(const std::string& token, const clientapi::Account& a) {
  std::optional<ExpiryState> state = ExpiryFrom(a);
  bool active = a.State == "active" || (a.State.empty() && a.Active);
  bool renewed = false, wantSync = false, changed = false, marked = false, enteringGrace = false, waiting = false;
  std::optional<ipc::ErrorInfo> blockErr, graceErr;
  bool stop = false, stopForGrace = false;
  {
    std::lock_guard secrets(core_.login().SecretsMu());
    {
      StateLock lock(core_.mu_);
      if (token != core_.login().Token(lock) || !core_.login().LoggedIn(lock)) return false;
      int64_t now = nowUnix();
      std::shared_ptr<const ExpiryState> old = expiry_;
      renewed = a.State == "active" && old;
      if (renewed && old->State == "ended") needFresh_ = true;
      bool expiredErr =
          core_.accountErr_ && (core_.accountErr_->code == "expired" || core_.accountErr_->code == "traffic_limit");
      wantSync = active && !renewed && expiredErr && EndPassedLocked(lock, now) == 0;
      int64_t seenBefore = endSeen_;
      if (state || EndPassedLocked(lock, now) == 0) endSeen_ = 0;
      changed = !same(state ? &*state : nullptr, old.get());
      bool publish = changed || active != botActive_ || endSeen_ != seenBefore;
      botActive_ = active;
      if (!active) core_.syncErr_.reset();
      enteringGrace = state && state->State == "grace" && (!old || old->State != "grace");
      if (changed) {
        expiry_ = state ? std::make_shared<const ExpiryState>(*state) : nullptr;
        blockErr = blockingError(expiry_.get());
        if (blockErr && !blockingError(old.get())) {
          stop = subscriptionSessionLocked(lock);
          auto window = std::chrono::duration_cast<std::chrono::seconds>(core_.t_.GraceRefetchFor).count();
          if (!core_.sessionLocked(lock) && accountEndedAt_ != 0 && now - accountEndedAt_ < window) {
            marked = MarkReconnectLocked(lock, accountEndedID_);
          }
        }
      }
      waiting = GraceWaitLocked(lock, now).has_value();
      if (waiting && !stop && subscriptionSessionLocked(lock)) {
        stopForGrace = true;
        graceErr = core_.accountErr_;
      }
      if (publish) core_.publishStatusLocked(lock);
    }
    if (changed || marked) WriteSubEnd();
  }
  if (changed) {
    if (state) {
      base::LogWarn("подписка закончилась", {{"state", state->State}, {"trafficOut", state->TrafficOut}});
    } else {
      base::LogInfo("подписка действует");
    }
  }
  if (stop && blockErr) {
    base::LogWarn("серверов по подписке больше нет — заканчиваем подключение, фильтры снимаем",
                  {{"code", blockErr->code}});
    failSessionLater("expiry-stop", *blockErr, false);
  }
  if (stopForGrace && graceErr) {
    base::LogWarn(
        "подписка закончилась, серверы льготных дней ещё не выданы — заканчиваем подключение, фильтры снимаем");
    failSessionLater("grace-wait-stop", *graceErr, false);
  }
  if ((enteringGrace && !blockErr) || waiting) core_.goSafe("grace-refetch", [this] { GraceRefetch(); });
  if (wantSync) core_.goSafe("sub-sync", [this] { SyncSub("бот говорит, что подписка действует"); });
  return renewed;
}

}  // namespace app
