// The link sync: fingerprints against the stored links, the account re-ask they set off, the doubt about a link the
// panel calls unknown, and the take-over of a re-created link.
#include "service/internal/app/account/sublink.hpp"

#include <random>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Keeps the stored subscription links in step with the bot's. CheckLink asks for the bot's
// revision and OnRevSub compares fingerprints; where they differ, syncAccount asks for the account
// again. SetSubURL stores a new main link and has relink download the subscription through it in
// the background. DoubtLink notes a link in question, and a later completed check settles it. The
// fields are guarded by core_.mu_, which is released before requests and file writes; SetSubURL
// takes SecretsMu before it.
constexpr auto kExtra = 5s;
// After this many successful downloads without a failure between them, relink gives up if the
// cache still does not hold the new link's key.
constexpr int kRelinkFetches = 4;

// Both ends are possible results. The limit must not be negative; CheckLink calls this only with a
// positive one. Each thread has its own generator, so no lock is needed.
base::Duration uniformUpTo(base::Duration most) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<base::Duration::rep> pick(0, most.count());
  return base::Duration(pick(gen));
}

// Codes on which relink stops instead of trying again with a longer wait.
bool accountCode(std::string_view code) {
  return code == "expired" || code == "no_device_slot" || code == "no_subscription" || code == "traffic_limit";
}

}  // namespace

LinkSync::LinkSync(Service& core) : core_(core) {}

void LinkSync::ResetLocked(const StateLock&) {
  sublinkTok_.clear();
  doubtMain_.clear();
  doubtMobile_.clear();
}

std::pair<std::string, bool> LinkSync::linkDiff(const std::string& token, const clientapi::RevSub& sub) {
  StateLock lock(core_.mu_);
  if (token.empty() || token != core_.login().Token(lock) || !core_.login().LoggedIn(lock)) return {"", false};
  bool differ = false;
  // An empty main key is not taken as a difference, while a known mobile key is compared even when
  // it is empty.
  if (sub.KeyKnown && !sub.Key.empty()) differ = sub.Key != clientapi::SubKey(core_.login().SubURL(lock));
  if (sub.MobileKeyKnown) differ = differ || sub.MobileKey != clientapi::SubKey(core_.login().MobileURL(lock));
  // The "|" is always there, even with both keys empty. syncAccount uses it to tell fingerprints
  // from the bare signatures "-" and "signed-out".
  return {sub.Key + "|" + sub.MobileKey, differ};
}

// True means that nothing is left to do for this answer; false means that the question stays open.
bool LinkSync::revSubDone(const base::Context& ctx, const std::string& token, const clientapi::Rev& rev,
                          std::string_view reason) {
  if (token.empty()) return true;
  bool current = core_.login().CurrentToken() == token;
  // The bot's word is not acted on here but checked with an account request. Word about a token no
  // longer in use is ignored.
  if (rev.SignedOut) return current ? syncAccount(ctx, token, "signed-out", reason) : true;
  if (rev.Sub) {
    if (current) {
      StateLock lock(core_.mu_);
      // Remembers that this token has been given fingerprints. Only then does their absence from a
      // later answer cause an account request, with the signature "-".
      sublinkTok_ = token;
    }
    auto [sig, differ] = linkDiff(token, *rev.Sub);
    return differ ? syncAccount(ctx, token, sig, reason) : true;
  }
  bool sent = false;
  {
    StateLock lock(core_.mu_);
    sent = sublinkTok_ == token && current;
  }
  return sent ? syncAccount(ctx, token, "-", reason) : true;
}

bool LinkSync::OnRevSub(const base::Context& ctx, const std::string& token, const clientapi::Rev& rev,
                        std::string_view reason, base::WallTime askedAt) {
  bool done = revSubDone(ctx, token, rev, reason);
  // Doubts are settled only by a completed check, as an unfinished one may still bring a new link.
  if (done) settleDoubt(askedAt);
  return done;
}

bool LinkSync::syncAccount(const base::Context& ctx, const std::string& token, const std::string& sig,
                           std::string_view reason) {
  if (!core_.d_.API || token.empty()) return true;
  if (core_.backend().LongNow()) return false;
  base::TimePoint now = core_.clock_.Now();
  std::string main, mobile;
  {
    StateLock lock(core_.mu_);
    bool same = sig == syncSig_;
    base::Duration gap = core_.t_.LinkSyncGap;
    // The longer wait applies only to a signature that has already been answered; a new or failed
    // one waits just the basic gap.
    if (same && syncOK_ && syncWait_ > gap) gap = syncWait_;
    if (syncAt_ && now - *syncAt_ < gap) {
      // Inside the gap no request is made. The answer is true only for fingerprints already
      // checked; "-" and "signed-out" have no "|" and stay open.
      return same && syncOK_ && sig.find('|') != std::string::npos;
    }
    if (!same) {
      syncSig_ = sig;
      syncWait_ = base::Duration{0};
    }
    syncAt_ = now;
    // Cleared before the request: SetSubURL sets saveErr_ when it cannot store a link, and the
    // sync then counts as not done.
    syncOK_ = saveErr_ = false;
    // Kept to see after the request whether either link has changed.
    main = core_.login().SubURL(lock);
    mobile = core_.login().MobileURL(lock);
  }
  if (sig == "-") {
    base::LogInfo("бот не отдал отпечатки ссылок, хотя этому входу отдавал, — сверяем аккаунт", {{"why", reason}});
  } else if (sig == "signed-out") {
    base::LogInfo("бот сообщил, что вход на этом устройстве завершён, — проверяем запросом аккаунта",
                  {{"why", reason}});
  } else {
    base::LogInfo("ссылки подписки у бота другие — сверяем аккаунт", {{"why", reason}});
  }
  auto asked = core_.account().Fetch(ctx.WithTimeout(core_.t_.APITimeout + kExtra), token, true, true);

  StateLock lock(core_.mu_);
  // The login changed during the request, so there is nothing left to repeat for the old token.
  if (token != core_.login().Token(lock)) return true;
  if (asked.outcome != AccountCache::Outcome::kAnswered || saveErr_) return false;
  // The lock was released during the request, and a sync with another signature may have taken
  // over these fields.
  if (syncSig_ == sig) {
    syncOK_ = true;
    bool changed = core_.login().SubURL(lock) != main || core_.login().MobileURL(lock) != mobile;
    base::Duration gap = core_.t_.LinkSyncGap;
    if (changed) {
      syncWait_ = base::Duration{0};
    } else if (syncWait_ < gap) {
      syncWait_ = gap;
    } else {
      // Answers that change nothing stretch the wait: with a gap g it becomes g, 2g, 4g and so on
      // up to LinkSyncMax. A changed link sets it back to zero.
      syncWait_ = std::min<base::Duration>(core_.t_.LinkSyncMax, syncWait_ * 2);
    }
  }
  return true;
}

bool LinkSync::CheckLink(const base::Context& ctx, std::string_view reason, base::Duration maxDelay) {
  std::string token = core_.login().CurrentToken();
  if (!core_.d_.API || token.empty()) return true;
  if (core_.backend().LongNow()) return false;
  {
    StateLock lock(core_.mu_);
    base::TimePoint now = core_.clock_.Now();
    if (checkAt_ && now - *checkAt_ < core_.t_.LinkCheckGap) return false;
    // Set before the delay and the request, so a second caller is turned away meanwhile and a
    // failed check uses up the gap too.
    checkAt_ = now;
  }
  if (maxDelay > base::Duration{0} && !ctx.Sleep(uniformUpTo(maxDelay))) return false;
  // Taken after the random delay but before the request, so the answer settles only doubts that
  // were raised before it was asked for.
  base::WallTime askedAt = core_.clock_.WallNow();
  auto rev = core_.backend().Rev(ctx, token);
  if (!rev) {
    base::LogInfo("сверка ссылки подписки: бот не ответил", {{"why", reason}, {"err", rev.error().Message()}});
    return false;
  }
  return OnRevSub(ctx, token, *rev, reason, askedAt);
}

void LinkSync::DoubtLink(const std::string& link, bool mobile, base::WallTime at) {
  StateLock lock(core_.mu_);
  // A report about a link that has since been replaced matches neither branch and is dropped.
  if (mobile && link == core_.login().MobileURL(lock)) {
    doubtMobile_ = clientapi::SubKey(link);
    doubtMobileAt_ = at;
  } else if (!mobile && link == core_.login().SubURL(lock)) {
    doubtMain_ = clientapi::SubKey(link);
    doubtMainAt_ = at;
  }
}

void LinkSync::settleDoubt(base::WallTime at) {
  bool gone = false, goneMobile = false;
  {
    StateLock lock(core_.mu_);
    // Suppose the question was asked at second 5: a doubt from second 3 is settled, while one from
    // second 5 or 7 waits for a later check.
    if (!doubtMain_.empty() && at > doubtMainAt_) {
      // The link is given up only if it is still the doubted one. The doubt itself is cleared in
      // either case.
      gone = clientapi::SubKey(core_.login().SubURL(lock)) == doubtMain_;
      doubtMain_.clear();
    }
    if (!doubtMobile_.empty() && at > doubtMobileAt_) {
      goneMobile = clientapi::SubKey(core_.login().MobileURL(lock)) == doubtMobile_;
      doubtMobile_.clear();
    }
    if (gone) {
      core_.accountErr_ = SubError(base::Error("", sub::ErrLinkGone)).first;
      core_.publishStatusLocked(lock);
    }
  }
  if (gone) base::LogWarn("ссылка подписки не действует, новой у бота нет");
  if (goneMobile) core_.sessions().ClearMobile("ссылка «Мобильного интернета» не действует, новой у бота нет");
}

// True only when a different link has been stored. Blank, invalid and unchanged links give false.
bool LinkSync::SetSubURL(const std::string& token, std::string link) {
  link = std::string(text::TrimSpace(link));
  if (link.empty()) return false;
  if (!ValidSubURL(link)) {
    base::LogWarn("ссылка подписки от бота не https — не берём");
    return false;
  }
  std::string was;
  {
    // Held from the check to the update in memory, so that a sign-out cannot wipe the files in
    // between and have the link written back.
    std::lock_guard secrets(core_.login().SecretsMu());
    {
      StateLock lock(core_.mu_);
      was = core_.login().SubURL(lock);
      // Only replaces the link of the current login; without a stored link nothing is taken.
      bool replace = !token.empty() && token == core_.login().Token(lock) && !was.empty() && link != was;
      if (!replace) return false;
    }
    // The file is written first, so a failed save leaves the old link both on disk and in memory.
    if (auto saved = core_.login().Files().Save(kSubFile, link); !saved) {
      base::LogError("новая ссылка подписки не сохранена", {{"err", saved.error().Message()}});
      StateLock lock(core_.mu_);
      saveErr_ = true;
      return false;
    }
    StateLock lock(core_.mu_);
    core_.login().SetSubURLLocked(lock, link);
    // The doubt was about the old link. Of the account errors only "no_subscription" is lifted;
    // others stay.
    doubtMain_.clear();
    if (core_.accountErr_ && core_.accountErr_->code == "no_subscription") core_.accountErr_.reset();
    core_.publishStatusLocked(lock);
  }
  base::LogInfo("ссылку подписки пересоздали — взяли новую у бота",
                {{"was", clientapi::SubKey(was)}, {"now", clientapi::SubKey(link)}});
  relink(link);
  return true;
}

void LinkSync::relink(const std::string& link) {
  std::string key = clientapi::SubKey(link);
  {
    StateLock lock(core_.mu_);
    // One job per link: a repeated call for the same key returns, while another link takes over
    // the field and the older job ends once it sees that its link was replaced.
    if (relinking_ == key) return;
    relinking_ = key;
  }
  core_.goSafe("sub-relink", [this, link, key] {
    OnExit done([this, &key] {
      StateLock lock(core_.mu_);
      // Clears only its own key, so the claim of a newer job survives.
      if (relinking_ == key) relinking_.clear();
    });
    int count = 0;
    base::Duration wait{0};
    for (;;) {
      if (!core_.backend().WaitLongCheck()) return;
      {
        StateLock lock(core_.mu_);
        if (core_.login().SubURL(lock) != link) return;  // replaced again
        // The loop succeeds only when the cache was filled through the new link, whoever made that
        // download.
        if (core_.cache().FetchedKeyLocked(lock) == key) break;
      }
      auto got = core_.cache().Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout + kExtra));
      if (got) {
        // A download that joined one of the old link does not count; the next pass sees the new one.
        if (++count >= kRelinkFetches) return;
        continue;
      }
      if (accountCode(got.error().code)) {
        base::LogWarn("подписка по новой ссылке не загружена", {{"code", got.error().code}});
        return;
      }
      // Waits grow from BackoffMin by doubling, m, 2m, 4m, up to BackoffMax. A failure also
      // restarts the count of downloads that did not help.
      wait = wait == base::Duration{0} ? base::Duration(core_.t_.BackoffMin)
                                       : std::min<base::Duration>(wait * 2, core_.t_.BackoffMax);
      count = 0;
      if (!core_.ctx_.Sleep(wait)) return;
    }
    base::LogInfo("подписка по новой ссылке загружена — применяем");
    core_.sessions().OnSubUpdated(true);
  });
}

// True means that there is something new to try: a subscription cached from a new main link, or a
// changed mobile link when the mobile route is in use.
bool LinkSync::RelinkAfterFail(const base::Context& ctx, bool mobileRoute) {
  std::string main, mobile;
  {
    StateLock lock(core_.mu_);
    main = core_.login().SubURL(lock);
    mobile = core_.login().MobileURL(lock);
    if (core_.login().Token(lock).empty() || !core_.d_.API) return false;
  }
  // The result is not needed, because the links are compared directly with those read before the
  // check.
  static_cast<void>(CheckLink(ctx, "серверы не подключаются", core_.t_.LinkCheckJitter));
  if (ctx.Done().Fired()) return false;
  std::string nowMain, nowMobile;
  {
    StateLock lock(core_.mu_);
    nowMain = core_.login().SubURL(lock);
    nowMobile = core_.login().MobileURL(lock);
  }
  // No main link any more means that the login ended during the check.
  if (nowMain.empty()) return false;
  bool result = false;
  if (nowMain != main) {
    std::string key = clientapi::SubKey(nowMain);
    for (int pass = 0; pass < 2; ++pass) {
      {
        StateLock lock(core_.mu_);
        // Looked at before each download, since the job that relink started may have filled the
        // cache already.
        if (core_.cache().FetchedKeyLocked(lock) == key) {
          result = true;
          break;
        }
      }
      if (!core_.cache().Fetch(ctx.WithTimeout(core_.t_.FetchTimeout + kExtra))) break;
    }
  }
  if (mobileRoute && !nowMobile.empty() && nowMobile != mobile) {
    // A changed mobile link counts as new by itself; how the fetch ends is not looked at here.
    core_.sessions().FetchMobile();
    result = true;
  }
  return result;
}

}  // namespace app
