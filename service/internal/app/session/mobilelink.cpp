// The mobile route's link and profiles: the link that the account answer brings, kept in mobile.bin, its download
// into the subscription cache, and dropping both when the package ends or the link dies.
#include <chrono>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/sub/sub.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/secrets.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

void Sessions::SetMobileURL(const std::string& token, std::string link) {
  link = std::string(text::TrimSpace(link));
  if (!link.empty() && !ValidSubURL(link)) {
    base::LogWarn("ссылка «Мобильного интернета» не https — не берём");
    link.clear();
  }
  Login& login = core_.login();
  std::string old;
  bool stale = true;
  {
    std::lock_guard secrets(login.SecretsMu());
    {
      StateLock lock(core_.mu_);
      // An answer for an older login, or one that arrives after a sign-out, changes nothing.
      if (token.empty() || token != login.Token(lock) || !login.LoggedIn(lock)) return;
      old = login.MobileURL(lock);
    }
    if (!link.empty() && link != old) {
      if (auto saved = login.Files().Save(kMobileFile, link); !saved) {
        base::LogWarn("ссылка «Мобильного интернета» не сохранена", {{"err", saved.error().Message()}});
      }
    }
    StateLock lock(core_.mu_);
    login.SetMobileURLLocked(lock, link);
    CacheRef cache = core_.cache().Current(lock);
    if (cache && !cache->Mobile.empty()) {
      auto age = std::chrono::seconds(UnixSeconds(core_.clock_.WallNow()) - cache->MobileFetchedAt);
      stale = age >= core_.t_.RefreshEvery;
    }
  }
  if (link.empty()) {
    if (!old.empty()) ClearMobile("пакета «Мобильного интернета» нет");
    return;
  }
  if (link == old && !stale) return;
  core_.goSafe("mobile-fetch", [this] { FetchMobile(); });
}

void Sessions::ClearMobile(std::string_view why) {
  bool had = false;
  {
    StateLock lock(core_.mu_);
    core_.login().SetMobileURLLocked(lock, "");
    core_.links().ClearDoubtMobileLocked(lock);
    CacheRef cache = core_.cache().Current(lock);
    had = cache && !cache->Mobile.empty();
    if (had) {
      auto next = std::make_shared<SubCache>(*cache);
      next->Mobile.clear();
      next->MobileFetchedAt = 0;
      bool same = ProfilesSame(cache.get(), next.get());
      core_.cache().Replace(lock, next);
      if (!same) {
        ++core_.profilesRev_;
        core_.publishStatusLocked(lock);
      }
    }
  }
  if (auto removed = core_.login().Files().Remove(kMobileFile); !removed) {
    base::LogWarn("ссылка «Мобильного интернета» не удалена", {{"err", removed.error().Message()}});
  }
  if (!had) return;
  core_.cache().Save();
  base::LogInfo("профили «Мобильного интернета» убраны", {{"why", why}});
  OnSubUpdated(false);
}

void Sessions::RefreshMobile() {
  bool linked = false;
  {
    StateLock lock(core_.mu_);
    linked = !core_.login().MobileURL(lock).empty();
  }
  if (linked && !core_.backend().LongNow()) FetchMobile();
}

void Sessions::FetchMobile() {
  // A second caller waits for the download in flight and then downloads again: its reason may be newer.
  std::lock_guard fetching(mobileFetchMu_);
  std::string link;
  {
    StateLock lock(core_.mu_);
    link = core_.login().MobileURL(lock);
    if (link.empty() || !core_.d_.Sub || core_.login().SigningOut(lock)) return;
  }
  auto got = core_.d_.Sub->Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout), link);
  if (got && got->Profiles.empty()) got = base::Fail("пустая подписка", sub::ErrNotXrayJSON);
  if (!got) {
    const base::Error& err = got.error();
    if (err.Is(sub::ErrExpired) || err.Is(sub::ErrLinkGone)) {
      base::WallTime now = core_.clock_.WallNow();
      // A link the panel calls unknown may have been re-created: only the backend can tell it is dead.
      bool drop = !err.Is(sub::ErrLinkGone) ||
                  core_.links().CheckLink(core_.ctx_, "ссылка «Мобильного интернета» не действует", base::Duration{0});
      bool current = false;
      {
        StateLock lock(core_.mu_);
        current = core_.login().MobileURL(lock) == link;
      }
      if (!current) return;
      if (drop) {
        ClearMobile("подписка «Мобильного интернета» закончилась или ссылка не действует");
      } else {
        core_.links().DoubtLink(link, true, now);
        base::LogWarn(
            "«Мобильный интернет»: адрес подписки ответил «такой ссылки нет», а сверка с ботом не состоялась — решит "
            "следующая");
      }
      return;
    }
    base::LogWarn("«Мобильный интернет» не загружен", {{"err", err.Message()}});
    return;
  }

  std::vector<CachedProfile> profiles = MobileFrom(*got);
  const auto count = static_cast<int64_t>(profiles.size());
  {
    StateLock lock(core_.mu_);
    CacheRef cache = core_.cache().Current(lock);
    // The link changed or the login ended while the download ran: its profiles belong to nobody now.
    if (core_.login().MobileURL(lock) != link || !cache) return;
    auto next = std::make_shared<SubCache>(*cache);
    next->Mobile = std::move(profiles);
    next->MobileFetchedAt = UnixSeconds(core_.clock_.WallNow());
    bool same = ProfilesSame(cache.get(), next.get());
    core_.cache().Replace(lock, next);
    if (!same) {
      ++core_.profilesRev_;
      core_.publishStatusLocked(lock);
    }
    core_.links().ClearDoubtMobileLocked(lock);
  }
  core_.cache().Save();
  base::LogInfo("«Мобильный интернет» загружен", {{"profiles", count}});
  OnSubUpdated(false);
}

}  // namespace app
