// The timers around a subscription's end: the planned account re-asks, the refetches while grace servers are
// expected, and the sync after a renewal until the panel agrees with the account.
#include <algorithm>

#include "base/log.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

constexpr auto kAskGap = std::chrono::seconds(15);  // between the re-asks of AskSoon and AskIfEnded
// Seconds added to expiresAt in NextCheck, so the ask falls just past the end: an end at 1000
// plans the ask for 1002.
constexpr int64_t kAfterEnd = 2;
constexpr int64_t kGiveUpAfter = 24 * 3600;
// Added to the APITimeout and FetchTimeout contexts here, so the outer limit ends later than the
// configured timeout itself.
constexpr auto kFetchExtra = 5s;

// Whole seconds, cut towards zero: 1500 ms gives 1, and a setting below one second gives 0.
int64_t secs(base::Duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

// A profile id shortened for the log.
std::string shortID(const std::string& id) { return id.substr(0, 16); }

// A null cache counts as not found. The pointer is borrowed, so callers keep the cache reference
// alive for the call.
bool inCache(const SubCache* c, const std::string& id) {
  if (!c) return false;
  for (const auto* list : {&c->Profiles, &c->Mobile}) {
    for (const auto& p : *list) {
      if (p.ID == id) return true;
    }
  }
  return false;
}

}  // namespace

// Sleeps until the planned ask, a wake or the stop. A wake asks nothing by itself: it recomputes
// the plan from the changed state. Without a plan the timer has no deadline, so the loop rests
// until a wake or the stop.
void Expiry::Loop() {
  base::TimePoint last{};
  for (;;) {
    auto delay = NextCheck(last);
    base::Context timer = delay ? core_.ctx_.WithTimeout(*delay) : core_.ctx_.WithCancel();
    enum class Woke { kTimer, kWake, kStop };
    Woke why = base::Select(base::On(core_.ctx_.Done(), [] { return Woke::kStop; }),
                            base::On(core_.account().ExpiryWake(), [] { return Woke::kWake; }),
                            base::On(timer.Done(), [] { return Woke::kTimer; }));
    if (why == Woke::kStop) return;
    if (why == Woke::kTimer) {
      // Stamped before Refresh, so the gap in NextCheck runs from the start of the ask, however
      // long the answer takes.
      last = core_.clock_.Now();
      core_.account().Refresh();
    }
  }
}

// Returns how long Loop may sleep, or nullopt when there is nothing to wait for: no API, no login,
// or no active subscription with an end. Zero means ask now. It takes mu_ itself, so the caller
// must not hold it.
std::optional<base::Duration> Expiry::NextCheck(base::TimePoint last) {
  StateLock lock(core_.mu_);
  if (!core_.d_.API || core_.login().Token(lock).empty() || !core_.login().LoggedIn(lock)) return std::nullopt;
  int64_t now = nowUnix();
  int64_t gap = secs(core_.t_.ExpiryAfter);
  int64_t every = secs(core_.t_.ExpiryEvery);
  const ipc::AccountInfo* entry = core_.account().CachedLocked(lock);
  int64_t next = 0;
  if (expiry_) {
    if (entry) {
      int64_t a = entry->fetchedAt;
      next = a + every;
      if (expiry_->State == "grace" && expiry_->GraceUntil > 0) {
        // The end of grace pulls the ask forward if the last answer predates it. Fetched at 1000
        // with a period of 3600 and grace until 2000, an ExpiryAfter of 60 gives 2060 instead of
        // 4600.
        int64_t g = expiry_->GraceUntil + secs(core_.t_.ExpiryAfter);
        if (g > a && g < next) next = g;
      }
    } else {
      next = now + every;
    }
  } else {
    if (!entry || !entry->available || entry->state != "active" || entry->expiresAt < 1) return std::nullopt;
    int64_t e = entry->expiresAt;
    int64_t a = entry->fetchedAt;
    // The cached answer was fetched before the end, so it cannot tell what happened at the end;
    // one ask follows right after it.
    if (e > a) {
      next = e + kAfterEnd;
    } else if (now - e < secs(core_.t_.GraceRefetchFor)) {
      next = a + secs(core_.t_.GraceRefetchEvery);
      gap = secs(core_.t_.GraceRefetchEvery);
    } else if (now - e >= kGiveUpAfter) {
      return std::nullopt;
    } else {
      next = a + every;
    }
  }
  base::Duration delay = Seconds(std::max<int64_t>(0, next - now));
  // The loop's own last ask keeps the gap, whatever the plan says.
  if (last != base::TimePoint{}) {
    auto sinceLast = core_.clock_.Now() - last;
    // A Refresh that leaves fetchedAt unchanged leaves the plan in the past, with a delay of 0;
    // without this floor the loop would ask again at once. With a gap of 60 and the last ask 10 s
    // ago, it waits at least 50 s.
    delay = std::max<base::Duration>(delay, Seconds(gap) - sinceLast);
  }
  return std::max<base::Duration>(delay, base::Duration{0});
}

// Tests and stamps under one hold of mu_, so two callers cannot both pass. A refusal does not move
// the stamp: after an ask at 0, one at 10 is refused and one at 15 passes.
bool Expiry::askDueLocked(const StateLock& lock) {
  base::TimePoint now = core_.clock_.Now();
  if (core_.login().Token(lock).empty() || !core_.login().LoggedIn(lock)) return false;
  if (checkAt_ && now - *checkAt_ < kAskGap) return false;
  checkAt_ = now;
  return true;
}

void Expiry::AskSoon() {
  {
    StateLock lock(core_.mu_);
    if (!askDueLocked(lock)) return;
  }
  if (core_.d_.API) core_.goSafe("expiry-ask", [this] { core_.account().Refresh(); });
}

// Skips the ask when an expiry is already known, or when the bot's subscription is active and its
// end has not passed.
void Expiry::AskAfterStub() {
  {
    StateLock lock(core_.mu_);
    if (expiry_) return;
    if (botActive_ && EndPassedLocked(lock, nowUnix()) == 0) return;
  }
  AskSoon();
}

// Unlike AskSoon, this fetches in the calling thread, within the caller's context. The token is
// copied under mu_ and the lock released before the network call.
void Expiry::AskIfEnded(const base::Context& ctx) {
  std::string token;
  {
    StateLock lock(core_.mu_);
    auto info = InfoLocked(lock, nowUnix());
    if (!info || !(info->state == "ended" || info->trafficOut || info->graceWait)) return;
    if (!askDueLocked(lock)) return;
    token = core_.login().Token(lock);
  }
  if (!core_.d_.API || token.empty() || core_.backend().LongNow()) return;
  core_.account().Fetch(ctx.WithTimeout(core_.t_.APITimeout + kFetchExtra), token, true, false);
}

// Limited by its own stamp, kickAt_, so it neither uses up nor waits for the gap of askDueLocked.
void Expiry::Recheck() {
  bool trafficOut = false;
  {
    StateLock lock(core_.mu_);
    base::TimePoint now = core_.clock_.Now();
    if (kickAt_ && now - *kickAt_ < core_.t_.LinkCheckGap) return;
    kickAt_ = now;
    // Read before Refresh, so the download below depends on the state at the call, not on what the
    // answer changes.
    trafficOut = expiry_ && expiry_->TrafficOut;
  }
  core_.goSafe("expiry-recheck", [this, trafficOut] {
    core_.account().Refresh();
    if (trafficOut && !core_.backend().LongNow())
      static_cast<void>(core_.cache().Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout + kFetchExtra)));
  });
}

// Downloads the subscription and hands it to the sessions; false means no new list was applied. It
// runs with mu_ released, as both callers do, since it waits for a long check and for the network.
bool Expiry::refetchAndApply(const std::string& reason) {
  if (!core_.backend().WaitLongCheck()) return false;
  auto got = core_.cache().Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout + kFetchExtra));
  if (!got) {
    base::LogWarn("подписка не загрузилась", {{"why", reason}, {"code", got.error().code}});
    return false;
  }
  base::LogInfo("подписка перекачана", {{"why", reason}});
  core_.sessions().OnSubUpdated(true);
  return true;
}

// Downloads until the grace servers show up, the state or login changes, or the window closes. One
// run at a time: a second call returns at once.
void Expiry::GraceRefetch() {
  std::string token;
  size_t count0 = 0;
  int64_t end = 0;
  {
    StateLock lock(core_.mu_);
    if (graceRefetching_) return;
    graceRefetching_ = true;
    token = core_.login().Token(lock);
    if (auto c = core_.cache().Current(lock)) count0 = c->Profiles.size();
    end = GraceLikeLocked(lock, nowUnix()).value_or(0);
  }
  // Created after the early return above, so a refused second call cannot clear the flag of the
  // run in progress. Every later return clears it and publishes the status.
  OnExit done([this] {
    StateLock lock(core_.mu_);
    graceRefetching_ = false;
    core_.publishStatusLocked(lock);
  });

  int64_t start = nowUnix();
  // The window counts from the real end if that has passed. With an end at 1000, a start at 1300
  // and a window of 1800, the deadline is 2800, not 3100.
  if (end > 0 && end < start) start = end;
  int64_t window = secs(core_.t_.GraceRefetchFor);
  int64_t deadline = start + window;
  for (;;) {
    bool ok = refetchAndApply("начались льготные дни");
    std::optional<std::string> target;
    bool still = false, got = false;
    {
      StateLock lock(core_.mu_);
      int64_t now = nowUnix();
      // Checked again after each download, because mu_ was free meanwhile and another login may
      // have replaced the token.
      still = GraceLikeLocked(lock, now) && core_.login().Token(lock) == token && core_.login().LoggedIn(lock);
      CacheRef cache = core_.cache().Current(lock);
      // Grace servers are recognised by a shorter list: 12 profiles before and 3 now counts, 12
      // and 12 does not. With no profiles before, any cached list without an account error is
      // accepted.
      got = ok && !core_.accountErr_ && cache && (count0 == 0 || cache->Profiles.size() < count0);
      if (still && got && !core_.sessionLocked(lock)) {
        // A wanted reconnect goes first, then the profile of a session the account's end closed.
        // Marks older than one window before the start are ignored.
        if (auto wanted = ReconnectWantedLocked(lock); wanted && reconnect_->At >= start - window) {
          target = *wanted;
        } else if (accountEndedAt_ != 0 && accountEndedAt_ >= start - window) {
          target = accountEndedID_.empty() ? "auto" : accountEndedID_;
        }
        if (target && *target != "auto" && !inCache(cache.get(), *target)) target = "auto";
        accountEndedAt_ = 0;
      }
    }
    if (target && !core_.stopping()) {
      base::LogInfo("пришли серверы льготных дней — подключаемся снова", {{"profile", shortID(*target)}});
      if (auto refused = core_.sessions().Connect(ConnectRequest{.profileId = *target})) {
        base::LogWarn("подключение в льготные дни не началось", {{"code", refused->code}});
      }
    }
    // Once the list has arrived the run ends even if Connect was refused; the connection is not
    // retried here.
    if (!still || got || core_.stopping()) return;
    int64_t now = nowUnix();
    int64_t every = secs(core_.t_.GraceRefetchEvery);
    if (core_.t_.GraceRefetchFastEvery > base::Duration{0} && now - start < secs(core_.t_.GraceRefetchFastFor)) {
      every = std::min(every, secs(core_.t_.GraceRefetchFastEvery));
    }
    int64_t left = deadline - now;
    if (left <= 0) {
      base::LogInfo("начались льготные дни, а серверы льготных дней так и не пришли — дальше плановым обновлением");
      return;
    }
    // The last sleep is cut to the time left, which gives one more download at the deadline: with
    // 40 s left and a period of 300 it sleeps 40.
    if (!core_.ctx_.Sleep(Seconds(std::min(left, every)))) return;
  }
}

void Expiry::AfterRenewal() {
  bool reconnect = false;
  {
    StateLock lock(core_.mu_);
    // Read just for the log line; SyncSub evaluates it again after each download, when it may have
    // changed.
    reconnect = ReconnectWantedLocked(lock).has_value();
  }
  base::LogInfo("подписку продлили — обновляем список серверов", {{"подключимся", reconnect}});
  SyncSub("подписку продлили");
}

void Expiry::SyncSub(const std::string& reason) {
  std::string token;
  {
    StateLock lock(core_.mu_);
    if (subSyncing_) return;
    subSyncing_ = true;
    token = core_.login().Token(lock);
  }
  OnExit done([this] {
    StateLock lock(core_.mu_);
    subSyncing_ = false;
  });

  // Drops a wake left from before this run, which would otherwise be taken below as news of a
  // fresh list.
  static_cast<void>(subSyncWake_.TryTake());
  bool fetched = refetchAndApply(reason);
  base::Duration wait{0};
  for (;;) {
    std::optional<std::string> profile;
    bool want = false, got = false;
    {
      StateLock lock(core_.mu_);
      want = core_.login().Token(lock) == token && core_.login().LoggedIn(lock) && botActive_ && !expiry_;
      got = fetched && !core_.accountErr_;
      profile = ReconnectWantedLocked(lock);
      std::optional<ipc::ErrorInfo> err;
      if (want && !got) {
        err = ipc::ErrorInfo{"panel_unavailable",
                             "Получаем список серверов: сервер подписок ещё не обновился. Пробуем снова сами — "
                             "обычно это несколько минут.",
                             "Подписка действует", ""};
      }
      // Compares presence alone, so repeated failures publish the notice once. It stands before
      // the returns below, so a finished sync or a changed login removes the notice first.
      if (err.has_value() != core_.syncErr_.has_value()) {
        core_.syncErr_ = err;
        core_.publishStatusLocked(lock);
      }
    }
    if (!want || core_.stopping()) return;
    if (got) {
      if (profile) connectAfterRenewal(*profile);
      return;
    }
    // Doubles from BackoffMin up to BackoffMax: with 5 and 60 the waits are 5, 10, 20, 40, 60, 60.
    wait = wait == base::Duration{0} ? base::Duration(core_.t_.BackoffMin)
                                     : std::min<base::Duration>(wait * 2, core_.t_.BackoffMax);
    auto timer = core_.ctx_.WithTimeout(wait);
    enum class Woke { kWake, kTimer, kStop };
    Woke why = base::Select(base::On(core_.ctx_.Done(), [] { return Woke::kStop; }),
                            base::On(subSyncWake_, [] { return Woke::kWake; }),
                            base::On(timer.Done(), [] { return Woke::kTimer; }));
    if (why == Woke::kStop) return;
    if (why == Woke::kWake) {
      // A wake stands for a list that is already there: it is applied without a download, and the
      // next pass still checks accountErr_.
      core_.sessions().OnSubUpdated(true);
      fetched = true;
    } else {
      fetched = refetchAndApply(reason);
    }
  }
}

void Expiry::connectAfterRenewal(std::string profile) {
  {
    StateLock lock(core_.mu_);
    if (profile != "auto" && profile != "own" && !inCache(core_.cache().Current(lock).get(), profile)) {
      profile = "auto";
    }
    // The own proxy joins here with its record; until then a marked "own" reconnects through the subscription.
    if (profile == "own") profile = "auto";
    // SyncSub released mu_ after choosing the profile, so a session may have started or the login
    // ended since. Connect itself runs after the lock is released.
    if (core_.sessionLocked(lock) || !core_.login().LoggedIn(lock) || core_.stopping()) return;
  }
  base::LogInfo("подписку продлили, VPN оборвался из-за её конца — подключаемся", {{"profile", shortID(profile)}});
  if (auto refused = core_.sessions().Connect(ConnectRequest{.profileId = profile})) {
    base::LogWarn("подключение после продления не началось", {{"code", refused->code}});
  }
}

}  // namespace app
