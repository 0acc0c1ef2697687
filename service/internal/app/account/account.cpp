// The account cache: reuse, time to live, back-off after failures, and the start-up ask.
#include "service/internal/app/account/account.hpp"

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Callers that queued for the slot behind another ask take that ask's answer when it is younger
// than this, instead of sending their own.
constexpr auto kReuse = 1s;
// An entry past its ttl but younger than this is still served while a refresh runs behind it; an
// older one makes For wait for the backend.
constexpr auto kStale = 1h;
// For's ordinary path starts no ask within this time of a failure; a due fresh ask ignores it.
constexpr auto kFailBackoff = 45s;
constexpr auto kRequestWait = 20s;
constexpr auto kUnknownDevicesTTL = 30s;
constexpr auto kBlockedTTL = 30min;
constexpr auto kBackgroundExtra = 5s;

// Two records are the same answer when they differ in nothing but the time they arrived.
bool sameAnswer(ipc::AccountInfo a, ipc::AccountInfo b) {
  // The arguments are copies, so clearing the times leaves the cached record untouched.
  a.fetchedAt = b.fetchedAt = 0;
  return json::Encode(a) == json::Encode(b);
}

}  // namespace

// Sets `available`, which the blocked record built in Fetch leaves at its default. The optional
// parts are filled only when the answer carries them.
ipc::AccountInfo AccountRecord(const clientapi::Account& a, int64_t at) {
  ipc::AccountInfo r;
  r.available = true;
  r.expiresAt = UnixSeconds(a.ExpiresAt);
  r.endedAt = UnixSeconds(a.EndedAt);
  r.graceUntil = UnixSeconds(a.GraceUntil);
  r.daysLeft = a.DaysLeft;
  r.active = a.Active;
  r.trial = a.Trial;
  r.devicesKnown = a.DevicesKnown;
  r.devicesUsed = a.DevicesUsed;
  r.devicesLimit = a.DevicesLimit;
  r.devicesUnlimited = a.DevicesUnlimited;
  r.deviceName = a.DeviceName;
  r.state = a.State;
  r.fetchedAt = at;
  if (a.Mobile)
    r.mobile = ipc::MobileInfo{a.Mobile->Active, UnixSeconds(a.Mobile->ExpiresAt), a.Mobile->GBLeft, a.Mobile->GBTotal};
  if (a.WebCabinet) {
    r.webCabinet = ipc::WebCabinetInfo{a.WebCabinet->Linked, a.WebCabinet->EmailVerified, a.WebCabinet->HasEmail};
  }
  if (a.GraceTraffic) r.graceTraffic = ipc::GraceTraffic{a.GraceTraffic->UsedBytes, a.GraceTraffic->TotalBytes};
  return r;
}

// The slot holds one item while no ask runs. Fetch takes it and puts it back, so without this
// first push no ask could start.
AccountCache::AccountCache(Service& core) : core_(core) { slot_.TryPush(1); }

// Clearing the failure time too keeps one account's back-off from holding up the next ask.
void AccountCache::ForgetLocked(const StateLock&) {
  entry_.reset();
  failAt_ = {};
}

// One ask at a time: with `wait` the caller queues for the slot until its context ends, without it
// the caller gives up at once if an ask is running. `force` skips only the reuse of a just-fetched
// entry.
AccountCache::Asked AccountCache::Fetch(const base::Context& ctx, const std::string& token, bool wait, bool force) {
  auto taken = wait ? slot_.Pop(ctx) : slot_.TryPop();
  if (!taken) return {};
  OnExit give([this] { slot_.TryPush(1); });

  base::Clock& clock = core_.clock_;
  uint64_t renames = 0;
  {
    StateLock lock(core_.mu_);
    if (!force && entry_ && token == core_.login().Token(lock) && clock.Now() - entry_->at < kReuse) {
      return {entry_->info, true, Outcome::kAnswered};
    }
    // Set before the call, so failed asks also count towards the spacing of fresh asks in For.
    askAt_ = clock.Now();
    renames = renames_;
  }

  auto st = core_.backend().Call<clientapi::Account>(
      ctx, true, [&](const base::Context& c, const clientapi::Client& api) { return api.Account(c, token); });
  // `at` measures the entry's age, while the wall time goes into the record as fetchedAt.
  base::TimePoint at = clock.Now();
  int64_t atUnix = UnixSeconds(clock.WallNow());

  if (!st) {
    const clientapi::Error* typed = clientapi::AsError(st.error());
    std::string code = typed ? typed->Code : std::string();
    // A blocked account is a real answer: it is cached and published like one, and returned with
    // ok set, so callers do not retry it as a failure.
    if (code == "blocked") {
      ipc::AccountInfo blocked;
      blocked.blocked = true;
      blocked.fetchedAt = atUnix;
      {
        StateLock lock(core_.mu_);
        if (token == core_.login().Token(lock)) {
          entry_ = std::make_shared<const Entry>(Entry{blocked, at, kBlockedTTL});
          if (core_.pub_) core_.pub_->PublishValue("account", blocked);
        }
      }
      base::LogWarn("аккаунт заблокирован в боте: функции аккаунта недоступны (токен сохранён)");
      return {blocked, true, Outcome::kAnswered};
    }
    // A rejected token sets no failure time; the outcome kRejected ends StartAsk's retries.
    if (code == "signed_out" || code == "unauthorized") {
      if (code == "signed_out") {
        core_.login().BotSignedOut(token);
      } else {
        core_.login().DropToken(token);
      }
      base::LogWarn("аккаунт не загружен", {{"err", st.error().Message()}});
      return {{}, false, Outcome::kRejected};
    }
    bool first = false;
    {
      StateLock lock(core_.mu_);
      // Read before it is overwritten: the first failure is a warning, and repeats go to debug
      // until a success or ForgetLocked clears the time.
      first = failAt_ == base::TimePoint{};
      if (token == core_.login().Token(lock)) failAt_ = at;
    }
    if (first) {
      base::LogWarn("аккаунт не загружен", {{"err", st.error().Message()}});
    } else {
      base::LogDebug("аккаунт снова не загружен", {{"err", st.error().Message()}});
    }
    // "no_subscription" gives no record and starts the back-off, yet it counts as answered, so
    // StartAsk stops asking.
    return {{}, false, code == "no_subscription" ? Outcome::kAnswered : Outcome::kNone};
  }

  const clientapi::Account& answer = *st;
  ipc::AccountInfo record = AccountRecord(answer, atUnix);
  base::Duration ttl = core_.t_.AccountTTL;
  if (!record.devicesKnown) ttl = std::min<base::Duration>(ttl, kUnknownDevicesTTL);
  {
    StateLock lock(core_.mu_);
    // The lock was free during the call, so the user may have logged out or changed accounts; such
    // an answer must not reach the cache.
    if (token != core_.login().Token(lock) || !core_.login().LoggedIn(lock)) return {};
    // A rename that finished during the ask wins over the answer.
    if (renames_ != renames) record.deviceName = renamedTo_;
    if (!answer.SubURL.empty()) core_.links().NoteTokenLocked(lock, token);
    // Compared before the entry is replaced. An unchanged answer still renews the entry's age, but
    // is not published.
    bool changed = !entry_ || !sameAnswer(entry_->info, record);
    entry_ = std::make_shared<const Entry>(Entry{record, at, ttl});
    failAt_ = {};
    if (changed && core_.pub_) core_.pub_->PublishValue("account", record);
  }
  base::LogInfo("аккаунт загружен", {{"account", answer.Text()}});
  bool renewed = core_.expiry().ApplyAccountState(token, answer);
  core_.links().SetSubURL(token, answer.SubURL);
  const bool mobileActive = answer.Mobile && answer.Mobile->Active;
  core_.sessions().SetMobileURL(token, mobileActive ? answer.Mobile->SubURL : std::string());
  // Handed off because the slot is still held here, and other asks would wait for it.
  if (renewed) core_.goSafe("renewed", [this] { core_.expiry().AfterRenewal(); });
  expiryWake_.Notify();
  return {record, true, Outcome::kAnswered};
}

// Example with a ttl of 10 min: an entry aged 5 min is returned as is, one aged 20 min is returned
// while a refresh starts, and one aged 70 min makes the caller wait up to kRequestWait. An empty
// record comes back when that ask fails.
ipc::AccountInfo AccountCache::For(const base::Context& ctx, bool fresh) {
  base::Clock& clock = core_.clock_;
  base::TimePoint now = clock.Now();
  bool longCheck = core_.backend().LongNow();
  std::string token;
  base::TimePoint failAt;
  std::shared_ptr<const Entry> entry;
  bool due = false;
  base::Duration delay{0};
  {
    StateLock lock(core_.mu_);
    token = core_.login().Token(lock);
    failAt = failAt_;
    entry = entry_;
    bool freshAsk = fresh && !longCheck && entry && !entry->info.blocked && now - entry->at < kStale;
    if (freshAsk) {
      if (now - askAt_ >= core_.t_.AccountFreshEvery) {
        due = true;
        // Claims the interval now, before the background task runs, so that a second call does not
        // start another refresh.
        askAt_ = now;
      } else if (!later_) {
        later_ = true;
        // With a spacing of 60 s and the last ask 45 s ago, the refresh runs in 15 s. `later_`
        // keeps further calls from queueing more.
        delay = askAt_ + core_.t_.AccountFreshEvery - now;
      }
    }
  }
  if (!core_.d_.API || token.empty()) return {};
  // During a long check nothing is asked: the cached record is returned whatever its age.
  if (longCheck) return entry ? entry->info : ipc::AccountInfo{};
  if (due) {
    core_.goSafe("account-refresh", [this] { Refresh(); });
    return entry->info;
  }
  if (delay > base::Duration{0}) {
    core_.goSafe("account-later", [this, delay] {
      if (!core_.ctx_.Sleep(delay)) return;
      {
        StateLock lock(core_.mu_);
        // Cleared before the refresh, so a fresh call arriving during it can schedule the next
        // one.
        later_ = false;
      }
      Refresh();
    });
  }
  bool recentFail = failAt != base::TimePoint{} && now - failAt < kFailBackoff;
  if (entry) {
    if (now - entry->at < entry->ttl) return entry->info;
    if (now - entry->at < kStale) {
      if (!recentFail) core_.goSafe("account-refresh", [this] { Refresh(); });
      return entry->info;
    }
  }
  // Nothing recent enough to show and a failure just now: answer empty at once rather than make
  // the caller wait again.
  if (recentFail) return {};
  auto asked = Fetch(ctx.WithTimeout(kRequestWait), token, true, false);
  return asked.ok ? asked.info : ipc::AccountInfo{};
}

// Does not queue: an ask already running will bring the same news.
void AccountCache::Refresh() {
  std::string token = core_.login().CurrentToken();
  if (!core_.d_.API || token.empty() || core_.backend().LongNow()) return;
  Fetch(core_.ctx_.WithTimeout(core_.t_.APITimeout + kBackgroundExtra), token, false, false);
}

// Unlike Refresh, waits its turn for the slot when another ask is running.
void AccountCache::AskFirst() {
  std::string token = core_.login().CurrentToken();
  if (!core_.d_.API || token.empty() || core_.backend().LongNow()) return;
  Fetch(core_.ctx_.WithTimeout(core_.t_.APITimeout + kBackgroundExtra), token, true, false);
}

bool AccountCache::NoteRename(const std::string& token, const std::string& name) {
  StateLock lock(core_.mu_);
  if (token != core_.login().Token(lock)) return false;
  // Counted even with no entry to change: a Fetch under way compares the count and puts the new
  // name over the backend's older one.
  ++renames_;
  renamedTo_ = name;
  if (!entry_) return false;
  // Entries are shared with readers outside the lock, so a change is made on a copy that then
  // replaces the entry.
  Entry next = *entry_;
  next.info.deviceName = name;
  entry_ = std::make_shared<const Entry>(std::move(next));
  if (core_.pub_) core_.pub_->PublishValue("account", entry_->info);
  return true;
}

// Only ever shortens the ttl, which counts from the entry's arrival, not from now: with a limit of
// 60 s, an entry aged 40 s has 20 s left.
void AccountCache::Expire(const std::string& token, base::Duration limit) {
  StateLock lock(core_.mu_);
  if (!entry_ || token != core_.login().Token(lock)) return;
  Entry next = *entry_;
  next.ttl = std::min(next.ttl, limit);
  entry_ = std::make_shared<const Entry>(std::move(next));
}

// Must run before StartAsk and WaitStartAsk: it sets the deadline both use, and without a gate
// WaitStartAsk returns at once.
void AccountCache::ArmStartGate() {
  StateLock lock(core_.mu_);
  startGate_.emplace();
  startUntil_ = core_.clock_.Now() + core_.t_.StartAskWait;
}

void AccountCache::OpenStartGate() {
  StateLock lock(core_.mu_);
  // Both StartAsk and a timed-out waiter open the gate; the second finds it gone.
  if (!startGate_) return;
  startGate_->Fire();
  startGate_.reset();
}

void AccountCache::StartAsk() {
  // Opens the gate on every way out, including the early returns, so waiters are not held until
  // the deadline for nothing.
  OnExit open([this] { OpenStartGate(); });
  std::string token;
  base::TimePoint until;
  {
    StateLock lock(core_.mu_);
    token = core_.login().Token(lock);
    until = startUntil_;
  }
  if (!core_.d_.API || token.empty()) return;
  base::Clock& clock = core_.clock_;
  while (clock.Now() < until) {
    base::TimePoint began = clock.Now();
    // The last try is cut to the time left before the deadline.
    auto ctx = core_.ctx_.WithTimeout(std::min<base::Duration>(core_.t_.StartAskTry, until - began));
    auto asked = Fetch(ctx, token, true, false);
    if (asked.outcome != Outcome::kNone || core_.stopping() || core_.login().CurrentToken() != token) return;
    // Tries are spaced from start to start: with a retry of 10 s, one that failed after 3 s is
    // followed by a 7 s sleep, and one that took 12 s by the next try at once.
    auto next = began + core_.t_.StartAskRetry;
    if (auto now = clock.Now(); now < next && !core_.ctx_.Sleep(next - now)) return;
  }
}

void AccountCache::WaitStartAsk() {
  std::optional<base::Signal> gate;
  base::TimePoint until;
  {
    StateLock lock(core_.mu_);
    // Waits on a copy taken under the lock, since OpenStartGate drops the member.
    gate = startGate_;
    until = startUntil_;
  }
  if (!gate) return;
  auto deadline = core_.ctx_.WithDeadline(until);
  bool opened = base::Select(base::On(*gate, [] { return true; }), base::On(deadline.Done(), [] { return false; }));
  if (opened || core_.stopping()) return;
  base::LogInfo("бот не ответил на запрос аккаунта при запуске — подписку обновляем, не дожидаясь его");
  // Later callers then find no gate and go straight on.
  OpenStartGate();
}

}  // namespace app
