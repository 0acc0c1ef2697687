// Revision polling: the poll, the adoption of numbers the cache already covers, and the one planned download.
#include "service/internal/app/account/rev.hpp"

#include <optional>
#include <random>
#include <utility>

#include "base/log.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kExtra = 5s;

// Spreads timers only: not a secret.
double uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

base::Duration Jitter(base::Duration d) {
  if (d <= base::Duration{0}) return d;
  return base::Duration(static_cast<base::Duration::rep>(static_cast<double>(d.count()) * (0.7 + 0.6 * uniform01())));
}

Revisions::Revisions(Service& core) : core_(core) {}

void Revisions::ResetLocked(const StateLock&) {
  seen_ = 0;
  urgentRev_ = 0;
  ++resets_;
}

void Revisions::dropBroughtLocked(const StateLock&, int64_t cached) {
  if (urgentRev_ != 0 && cached >= urgentRev_) urgentRev_ = 0;
}

void Revisions::Loop() {
  if (!core_.d_.API) return;
  while (core_.ctx_.Sleep(Jitter(core_.t_.RevEvery))) Poll();
}

void Revisions::Poll() {
  std::string token;
  uint64_t resets = 0;
  {
    StateLock lock(core_.mu_);
    if (!core_.login().LoggedIn(lock)) return;
    token = core_.login().Token(lock);
    resets = resets_;
  }
  if (core_.backend().LongNow()) return;
  base::WallTime askedAt = core_.clock_.WallNow();
  auto rev = core_.backend().Rev(core_.ctx_, token);
  if (!rev) {
    base::LogDebug("номер версии подписок не получен", {{"err", rev.error().Message()}});
    return;
  }
  OnRev(*rev, resets);
  core_.links().OnRevSub(core_.ctx_, token, *rev, "опрос", askedAt);
}

void Revisions::OnRev(const clientapi::Rev& rev, uint64_t resets) {
  enum class Next { kNothing, kAdopted, kPlanned } next = Next::kNothing;
  base::Duration delay{0};
  {
    StateLock lock(core_.mu_);
    if (resets != resets_) return;  // asked for the account before a sign-out or another login
    CacheRef c = core_.cache().Current(lock);
    // An urgent number that a download of any kind has brought since is waited for no more, so that the next one is
    // not taken for urgent; while its own download is planned, that download still applies it at once.
    if (c && !planned_) dropBroughtLocked(lock, c->Rev);
    int64_t r = rev.Rev;
    // A number the cache already covers (fetched after the revision was made), or one the backend counted back to:
    // the cache takes it without a download.
    bool covered = c && c->Rev == 0 && seen_ == 0 && rev.At != text::WallTime{} && c->FetchedAt > UnixSeconds(rev.At);
    if (covered || (c && r < c->Rev)) {
      auto copy = std::make_shared<SubCache>(*c);
      copy->Rev = r;
      core_.cache().Replace(lock, std::move(copy));
      seen_ = r;
      urgentRev_ = 0;  // nothing is left to fetch, urgently or not
      next = Next::kAdopted;
    } else {
      seen_ = std::max(seen_, r);
      if (c && c->Rev >= r) return;
      if (rev.Urgent) urgentRev_ = std::max(urgentRev_, r);
      if (planned_) return;  // one download serves every revision seen until it runs
      planned_ = true;
      next = Next::kPlanned;
      auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(core_.t_.RevDelayMax).count();
      delay = std::chrono::duration_cast<base::Duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(uniform01() * static_cast<double>(most))));
      if (fetchedAt_) {
        auto least =
            std::chrono::duration_cast<base::Duration>(core_.t_.RevMinGap - (core_.clock_.Now() - *fetchedAt_));
        delay = std::max(delay, least);
      }
    }
  }
  if (next == Next::kAdopted) {
    core_.cache().Save();
    return;
  }
  base::LogInfo("номер версии подписок вырос — обновим подписку",
                {{"rev", rev.Rev},
                 {"urgent", rev.Urgent},
                 {"через", std::chrono::duration_cast<std::chrono::seconds>(delay + 500ms).count()}});
  core_.goSafe("rev-fetch", [this, delay] {
    // However the task ends, a later revision may plan a download again.
    bool unplanned = false;
    OnExit unplan([this, &unplanned] {
      if (unplanned) return;
      StateLock lock(core_.mu_);
      planned_ = false;
    });
    if (delay > base::Duration{0} && !core_.ctx_.Sleep(delay)) return;
    if (!core_.backend().WaitLongCheck()) return;
    int64_t urgentAt = 0;
    uint64_t resetsAt = 0;
    {
      StateLock lock(core_.mu_);
      urgentAt = urgentRev_;
      resetsAt = resets_;
      fetchedAt_ = core_.clock_.Now();
    }
    auto got = core_.cache().Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout + kExtra));
    core_.sessions().RefreshMobile();
    bool urgent = false;
    std::optional<clientapi::Rev> later;
    {
      StateLock lock(core_.mu_);
      planned_ = false;
      unplanned = true;
      CacheRef c = core_.cache().Current(lock);
      // The download is urgent when it brought an urgent number: the one known when it began, unless the account
      // changed since, or one marked while it ran (a reset clears that one). One that joined a download already under
      // way may have brought an older number: the urgency then goes with the download after it.
      urgent =
          got && c &&
          ((urgentAt != 0 && c->Rev >= urgentAt && resetsAt == resets_) || (urgentRev_ != 0 && c->Rev >= urgentRev_));
      resetsAt = resets_;
      if (c) dropBroughtLocked(lock, c->Rev);
      // A number that grew while the download ran is newer than what it fetched: it gets a download of its own,
      // after the usual gap, rather than waiting for the next poll.
      if (got && c && c->Rev < seen_) later = clientapi::Rev{.Rev = seen_, .Urgent = urgentRev_ > c->Rev};
    }
    if (got) core_.sessions().OnSubUpdated(urgent);
    if (later) OnRev(*later, resetsAt);
  });
}

}  // namespace app
