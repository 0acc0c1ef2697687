// The subscription cache: the single download in flight and its effects, the load at start, the periodic refresh,
// and the visible profile list.
#include "service/internal/app/account/cache.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "base/text/quote.hpp"
#include "core/clientapi/clientapi.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/on_exit.hpp"
#include "service/internal/app/account/rev.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxFile = 32 * 1024 * 1024;
constexpr auto kFreshFirst = 60s;
constexpr auto kStaleFirst = 5s;
constexpr auto kFetchExtra = 5s;

constexpr std::string_view kSubUnavailable = "Сервер подписки не отвечает. Проверьте интернет и попробуйте ещё раз.";

ipc::ErrorInfo unavailable() { return {"panel_unavailable", std::string(kSubUnavailable)}; }
ipc::ErrorInfo notLoggedIn() { return {"no_subscription", std::string(kNotLoggedInText)}; }

bool accountCode(std::string_view code) {
  return code == "expired" || code == "no_device_slot" || code == "no_subscription" || code == "traffic_limit";
}

std::string_view sourceOf(const CachedProfile& p) { return p.Source.empty() ? std::string_view("main") : p.Source; }

CachedProfile cachedOf(const sub::Profile& p) {
  CachedProfile c;
  c.ID = p.ID;
  c.Name = p.Name;
  c.Kind = p.Kind;
  c.CDN = p.CDN;
  c.Balancer = p.Balancer;
  c.Country = p.Country;
  if (auto raw = json::Raw::From(p.Config)) c.Config = std::move(*raw);
  return c;
}

// The configuration without its top-level "remarks", top-level members sorted, every value compact.
std::optional<std::string> withoutRemarks(const json::Raw& raw) {
  if (raw.empty() || raw.IsNull()) return std::nullopt;
  auto v = raw.Parse();
  if (!v || !v->AsObject()) return std::nullopt;
  json::Object o = *v->AsObject();
  o.Erase("remarks");
  std::stable_sort(o.entries().begin(), o.entries().end(),
                   [](const json::Entry& a, const json::Entry& b) { return a.name < b.name; });
  return json::Write(json::Value(std::move(o)));
}

}  // namespace

std::string CachedProfile::String() const { return fmt::format("{} {}", ID, text::Quote(Name)); }

// ---- Conversions and rules ----

std::pair<ipc::ErrorInfo, bool> SubError(const base::Error& e) {
  if (e.Is(sub::ErrExpired)) return {{"expired", "Подписка закончилась. Продлите её на сайте."}, true};
  if (e.Is(sub::ErrNoDeviceSlot)) {
    return {{"no_device_slot",
             "В подписке нет места для этого компьютера. Освободите место или добавьте его в личном кабинете на "
             "сайте."},
            true};
  }
  if (e.Is(sub::ErrTrafficLimit)) {
    return {{"traffic_limit",
             "Подписка закончилась, и трафик на льготные дни израсходован. Продлите подписку — серверы вернутся сами.",
             "Льготный трафик закончился"},
            true};
  }
  if (e.Is(sub::ErrLinkGone)) {
    return {{"no_subscription",
             "Ссылка подписки больше не действует. Войдите заново через личный кабинет на сайте или бота.",
             "Нужно войти заново", "login"},
            true};
  }
  if (e.Is(sub::ErrNotXrayJSON)) {
    return {
        {"panel_unavailable", "Сервер прислал подписку в незнакомом виде. Попробуйте позже или напишите в поддержку."},
        false};
  }
  return {unavailable(), false};
}

SubCache CacheFrom(const sub::Subscription& s, int64_t now) {
  SubCache c;
  c.Version = 1;
  c.FetchedAt = s.FetchedAt != text::WallTime{} ? UnixSeconds(s.FetchedAt) : now;
  c.ExpiresAt = UnixSeconds(s.ExpiresAt);
  c.Upload = s.UploadBytes;
  c.Download = s.DownloadBytes;
  c.Total = s.TotalBytes;
  for (const auto& p : s.Profiles) {
    CachedProfile cp = cachedOf(p);
    cp.Source = "main";
    c.Profiles.push_back(std::move(cp));
  }
  return c;
}

std::vector<CachedProfile> MobileFrom(const sub::Subscription& s) {
  std::vector<CachedProfile> out;
  for (const auto& p : s.Profiles) {
    CachedProfile cp = cachedOf(p);
    cp.ID = MobileProfileID(p.ID);
    cp.CDN = true;
    cp.Source = "mobile";
    out.push_back(std::move(cp));
  }
  return out;
}

std::string MobileProfileID(std::string_view id) {
  std::string input = "mobile|" + std::string(id);
  auto digest = crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  return text::Hex(std::span<const uint8_t>(digest.data(), 6));
}

ipc::ProfilesResult ResultOf(const SubCache& c) {
  std::set<std::string, std::less<>> mobile;
  for (const auto& p : c.Mobile) mobile.insert(p.ID);
  ipc::ProfilesResult r;
  auto emit = [&](const CachedProfile& p) {
    ipc::Profile out{p.ID, p.Name, p.Kind, p.CDN, p.Balancer, p.Country, std::string(sourceOf(p)), {}};
    if (p.Source != "mobile") {
      std::string twin = MobileProfileID(p.ID);
      if (mobile.contains(twin)) out.mobileTwin = std::move(twin);
    }
    r.profiles.push_back(std::move(out));
  };
  for (const auto& p : c.Profiles) emit(p);
  for (const auto& p : c.Mobile) emit(p);
  r.fetchedAt = c.FetchedAt;
  if (c.ExpiresAt != 0) r.account = ipc::Account{.expiresAt = c.ExpiresAt};
  return r;
}

bool ProfilesSame(const SubCache* a, const SubCache* b) {
  if (!a || !b) return !a && !b;
  auto same = [](const std::vector<CachedProfile>& x, const std::vector<CachedProfile>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const CachedProfile& p, const CachedProfile& q) { return p.ID == q.ID && p.Name == q.Name; });
  };
  return same(a->Profiles, b->Profiles) && same(a->Mobile, b->Mobile);
}

std::optional<CachedProfile> RenamedProfile(const SubCache* c, const CachedProfile& wanted) {
  if (!c || wanted.Config.empty()) return std::nullopt;
  std::optional<CachedProfile> found;
  int matches = 0;
  for (const auto* list : {&c->Profiles, &c->Mobile}) {
    for (const auto& p : *list) {
      if (p.ID == wanted.ID || sourceOf(p) != sourceOf(wanted) || !SameWithoutRemarks(p.Config, wanted.Config)) {
        continue;
      }
      if (++matches == 1) found = p;
    }
  }
  if (matches != 1) return std::nullopt;
  return found;
}

bool SameWithoutRemarks(const json::Raw& a, const json::Raw& b) {
  auto x = withoutRemarks(a);
  auto y = withoutRemarks(b);
  return x && y && *x == *y;
}

base::Status SaveProtected(const Service& core, const std::string& path, std::string_view data) {
  auto sealed = core.deps().Protect(data);
  if (!sealed) return base::Wrap("шифрование", sealed.error());
  return datadir::WriteFileAtomic(path, *sealed, 0600);
}

// ---- The component ----

ProfileCache::ProfileCache(Service& core) : core_(core) {}

base::Status ProfileCache::LoadSecrets() {
  std::vector<std::string> failures;
  datadir::Dir dir{core_.d_.DataDir, {}};

  auto link = core_.login().Files().Read(kSubFile);
  if (!link) {
    if (!link.error().Is(base::errc::kNotFound)) failures.push_back("ссылка подписки: " + link.error().Message());
  } else if (!validSubURL(*link)) {
    failures.emplace_back("ссылка подписки: не https — нужен новый вход");
  } else {
    StateLock lock(core_.mu_);
    core_.login().SetSubURLLocked(lock, std::move(*link));
  }

  auto raw = files::ReadFile(dir.Profiles(), kMaxFile);
  if (!raw) {
    if (!raw.error().Is(base::errc::kNotFound)) failures.push_back("кэш подписки: " + raw.error().Message());
  } else {
    auto plain = core_.d_.Unprotect(*raw);
    base::Result<SubCache> decoded = plain ? json::Decode<SubCache>(*plain) : base::Fail(plain.error());
    if (!decoded) {
      failures.push_back("кэш подписки: " + decoded.error().Message());
      static_cast<void>(files::RemoveFile(dir.Profiles()));
    } else if (!decoded->Profiles.empty()) {
      StateLock lock(core_.mu_);
      cache_ = std::make_shared<const SubCache>(std::move(*decoded));
    }
  }

  if (failures.empty()) return base::Ok();
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return base::Fail(joined);
}

void ProfileCache::Save() {
  std::string text;
  {
    StateLock lock(core_.mu_);
    if (!cache_) return;
    text = json::Encode(*cache_);
  }
  if (auto saved = SaveProtected(core_, datadir::Dir{core_.d_.DataDir, {}}.Profiles(), text); !saved) {
    base::LogWarn("кэш подписки не сохранён", {{"err", saved.error().Message()}});
  }
}

tl::expected<CacheRef, ipc::ErrorInfo> ProfileCache::Fetch(const base::Context& ctx) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(fetchMu_);
    if (!inflight_) {
      inflight_ = std::make_shared<Call>();
      core_.goSafe("fetch", [this, c = inflight_] { run(c); });
    }
    call = inflight_;
  }
  bool done = base::Select(base::On(call->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
  if (!done) return tl::unexpected(unavailable());
  if (call->err) return tl::unexpected(*call->err);
  return call->cache;
}

void ProfileCache::run(const std::shared_ptr<Call>& call) {
  // Waiting callers are released on every way out, a crash inside included.
  OnExit finish([this, &call] {
    if (!call->cache && !call->err) call->err = ipc::ErrorInfo{"internal", std::string(kInternalText)};
    {
      std::lock_guard lock(fetchMu_);
      inflight_.reset();
    }
    call->done.Fire();
  });

  core_.account().WaitStartAsk();
  bool linkAsked = false;
  Once once;
  for (int attempt = 0; attempt < 3; ++attempt) {
    once = fetchOnce(linkAsked, attempt < 2);
    if (once.next == Attempt::kDone) break;
  }
  call->cache = once.cache;
  call->err = once.err;
}

ProfileCache::Once ProfileCache::fetchOnce(bool& linkAsked, bool retry) {
  std::string link;
  int64_t revSeen = 0;
  {
    StateLock lock(core_.mu_);
    link = core_.login().SubURL(lock);
    revSeen = core_.revisions().SeenLocked(lock);
    if (link.empty()) return {nullptr, notLoggedIn()};
    if (core_.login().SigningOut(lock)) return {nullptr, unavailable()};
  }
  if (!core_.d_.Sub) return {nullptr, unavailable()};

  auto got = core_.d_.Sub->Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout), link);
  if (got && got->Profiles.empty()) got = base::Fail("пустая подписка", sub::ErrNotXrayJSON);
  auto linkChanged = [&] {
    StateLock lock(core_.mu_);
    const std::string& now = core_.login().SubURL(lock);
    return !now.empty() && now != link;
  };

  if (!got) {
    bool gone = got.error().Is(sub::ErrLinkGone);
    bool settled = false;
    if (gone && !linkAsked && !linkChanged()) {
      linkAsked = true;
      settled = core_.links().CheckLink(core_.ctx_, "ссылка подписки не действует", base::Duration{0});
    }
    bool changed = linkChanged();
    if (retry && changed) return {nullptr, std::nullopt, Attempt::kAgain};
    auto [err, account] = SubError(got.error());
    if (gone && !settled && !changed) {
      bool alreadyGone = false;
      {
        StateLock lock(core_.mu_);
        alreadyGone = core_.accountErr_ && core_.accountErr_->code == "no_subscription";
      }
      if (!alreadyGone) {
        err = unavailable();
        account = false;
        core_.links().DoubtLink(link, false, core_.clock_.WallNow());
        base::LogWarn("адрес подписки ответил «такой ссылки нет», а сверка с ботом не состоялась — решит следующая");
      }
    } else if (gone && changed) {
      err = unavailable();
      account = false;
    }
    base::LogWarn("подписка не загружена", {{"code", err.code}, {"err", got.error().Message()}});
    bool stop = false, keepConnected = true, grace = false;
    {
      StateLock lock(core_.mu_);
      if (core_.login().SubURL(lock) == link && account) {
        core_.accountErr_ = err;
        int64_t now = UnixSeconds(core_.clock_.WallNow());
        grace = core_.expiry().GraceWaitLocked(lock, now).has_value();
        core_.expiry().SubFailedLocked(lock, now);
        stop = core_.sessionLocked(lock);
        keepConnected = !grace;
      }
      core_.publishStatusLocked(lock);
    }
    if (stop) {
      core_.goSafe("account-stop",
                   [this, e = err, keepConnected] { core_.sessions().FailForAccount(e, keepConnected); });
    }
    if (account && err.code == "expired") {
      core_.expiry().AskAfterStub();
      if (grace) core_.goSafe("grace-refetch", [this] { core_.expiry().GraceRefetch(); });
    }
    return {nullptr, err};
  }

  auto next = std::make_shared<SubCache>(CacheFrom(*got, UnixSeconds(core_.clock_.WallNow())));
  if (retry && linkChanged()) return {nullptr, std::nullopt, Attempt::kAgain};
  std::string text;
  bool graceEnded = false;
  CacheRef before;
  {
    StateLock lock(core_.mu_);
    const std::string& now = core_.login().SubURL(lock);
    if (now != link) {
      if (now.empty()) return {nullptr, notLoggedIn()};
      return {nullptr, unavailable()};
    }
    if (cache_) {
      next->Mobile = cache_->Mobile;
      next->MobileFetchedAt = cache_->MobileFetchedAt;
      next->Rev = cache_->Rev;
    }
    next->Rev = std::max(next->Rev, revSeen);
    text = json::Encode(*next);
    if (!ProfilesSame(cache_.get(), next.get())) ++core_.profilesRev_;
    before = cache_;
    cache_ = next;
    fetchedKey_ = clientapi::SubKey(link);
    core_.links().ClearDoubtMainLocked(lock);
    graceEnded = core_.accountErr_ && core_.accountErr_->code == "expired" && core_.expiry().GraceLocked(lock);
    core_.accountErr_.reset();
    core_.expiry().DownloadedLocked(lock);
    core_.syncErr_.reset();
    if (!core_.sessionLocked(lock) && core_.conn_.state == ipc::state::kError && core_.conn_.error &&
        accountCode(core_.conn_.error->code)) {
      core_.conn_ = ConnStatus{};
      core_.conn_.mode = core_.settings_->Locked(lock).mode;
    }
    core_.publishStatusLocked(lock);
  }
  if (graceEnded) core_.expiry().AskSoon();
  if (auto saved = SaveProtected(core_, datadir::Dir{core_.d_.DataDir, {}}.Profiles(), text); !saved) {
    base::LogWarn("кэш подписки не сохранён", {{"err", saved.error().Message()}});
  }
  base::LogInfo("подписка загружена", {{"profiles", static_cast<int64_t>(next->Profiles.size())}});
  core_.ownProxy().FollowRename(before.get(), next.get());
  core_.sessions().OnSubUpdated(false);
  // Whether the games-only core could take the last server live follows the new list.
  core_.gamesOnly().StartCompat();
  return {next, std::nullopt};
}

void ProfileCache::RefreshLoop() {
  base::Duration delay = kStaleFirst;
  {
    StateLock lock(core_.mu_);
    if (cache_) {
      auto age = std::chrono::seconds(UnixSeconds(core_.clock_.WallNow()) - cache_->FetchedAt);
      if (age < core_.t_.RefreshEvery) delay = kFreshFirst;
    }
  }
  delay = std::min<base::Duration>(delay, core_.t_.RefreshEvery);
  while (core_.ctx_.Sleep(delay)) {
    if (!core_.backend().WaitLongCheck()) return;
    bool linked = false;
    {
      StateLock lock(core_.mu_);
      linked = core_.login().LoggedIn(lock);
    }
    if (linked) {
      core_.account().AskFirst();
      static_cast<void>(Fetch(core_.ctx_.WithTimeout(core_.t_.FetchTimeout + kFetchExtra)));
      core_.sessions().RefreshMobile();
    }
    delay = core_.t_.RefreshEvery;
  }
}

tl::expected<ipc::ProfilesResult, ipc::ErrorInfo> ProfileCache::Profiles(const base::Context& ctx) {
  CacheRef current;
  {
    StateLock lock(core_.mu_);
    if (!core_.login().LoggedIn(lock)) return tl::unexpected(notLoggedIn());
    current = cache_;
  }
  if (!current) {
    auto got = Fetch(ctx);
    if (!got) return tl::unexpected(got.error());
    current = *got;
  }
  // The own proxy's brief joins the list here, as the own proxy joins the core.
  return ResultOf(*current);
}

tl::expected<ipc::ProfilesResult, ipc::ErrorInfo> ProfileCache::ProfilesRefresh(const base::Context& ctx) {
  {
    StateLock lock(core_.mu_);
    if (!core_.login().LoggedIn(lock)) return tl::unexpected(notLoggedIn());
  }
  core_.expiry().AskIfEnded(ctx);
  auto got = Fetch(ctx);
  if (!got) return tl::unexpected(got.error());
  core_.goSafe("mobile-refresh", [this] { core_.sessions().RefreshMobile(); });
  CacheRef current;
  {
    StateLock lock(core_.mu_);
    current = cache_ ? cache_ : *got;
  }
  return ResultOf(*current);
}

}  // namespace app
