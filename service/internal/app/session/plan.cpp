// The plan of a round: which servers to try, over which route and in which order, and the subscription that must
// be cached before any of that.
#include <algorithm>

#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

// Age up to which a ping still influences the order of servers, and up to which startPreping does
// not repeat it.
constexpr auto kPingFresh = std::chrono::seconds(180);
// A list younger than this is not refreshed again on connect.
constexpr auto kCacheFresh = std::chrono::seconds(600);
// Stands for "not measured" in milliseconds, large enough to sort behind any real delay.
constexpr int64_t kNoDelay = int64_t{1} << 30;

ipc::ErrorInfo noServers() {
  return {"panel_unavailable", "В подписке нет серверов. Обновите список или напишите в поддержку."};
}

// Refusals that concern the account itself. Retrying does not help against them, so ensureProfiles
// treats them apart from a failed download.
bool accountCode(const std::string& code) {
  return code == "expired" || code == "no_device_slot" || code == "no_subscription" || code == "traffic_limit";
}

// The pointer leads into `list` and is valid only as long as that is kept unchanged; null when the
// ID is absent.
const CachedProfile* findIn(const std::vector<CachedProfile>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CachedProfile& p) { return p.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// A copy of the fresh results, so that sorting runs without the ping lock.
std::map<std::string, ipc::PingResult> Sessions::pingSnapshot() {
  std::map<std::string, ipc::PingResult> out;
  auto now = core_.clock_.Now();
  std::lock_guard lock(pingMu_);
  for (const auto& [id, stored] : pings_) {
    if (now - stored.at < kPingFresh) out.emplace(id, stored.result);
  }
  return out;
}

void Sessions::StorePings(const std::vector<ipc::PingResult>& results) {
  auto now = core_.clock_.Now();
  std::lock_guard lock(pingMu_);
  // Marked as not full: they serve the ordering and quick pings, but profiles.ping measures anew.
  // An earlier full result of the same server is overwritten.
  for (const auto& r : results) pings_[r.id] = StoredPing{r, now, false};
}

// True when at least one server failed to connect and none answered; servers that are unmeasured
// or have "error" do not count either way. So {tcp, error, unmeasured} is true, while {tcp, ok},
// {tcp, tls} and {error} are false.
bool Sessions::allPingDead(const std::vector<CachedProfile>& list,
                           const std::map<std::string, ipc::PingResult>& pings) {
  bool tcp = false;
  for (const auto& p : list) {
    auto it = pings.find(p.ID);
    if (it == pings.end()) continue;
    if (it->second.verdict == "tcp") {
      tcp = true;
    } else if (it->second.verdict != "error") {
      return false;
    }
  }
  return tcp;
}

bool Sessions::allPingDead(const std::vector<CachedProfile>& list) { return allPingDead(list, pingSnapshot()); }

// With `last` A at "tcp", B at 40 ms, C at 90 ms and an unmeasured balancer D, the order is D, B,
// C, A.
std::vector<CachedProfile> Sessions::OrderAuto(const std::vector<CachedProfile>& list, const std::string& last,
                                               const std::string& prefer) {
  // Compared field by field from the left, smaller first. The defaults are those of an ordinary
  // server without a ping: behind the measured ones, ahead of those that failed.
  struct Key {
    int dead = 0, group = 3, rank = 1;
    int64_t ms = kNoDelay;
    size_t idx = 0;
    auto tie() const { return std::tie(dead, group, rank, ms, idx); }
  };
  auto pings = pingSnapshot();
  // If everything looks dead, the verdicts do not tell the servers apart, so they are ignored and
  // group and list order decide.
  bool allDead = allPingDead(list, pings);
  std::vector<std::pair<Key, const CachedProfile*>> keyed;
  for (size_t i = 0; i < list.size(); ++i) {
    const CachedProfile& p = list[i];
    Key k;
    k.idx = i;
    if (auto it = pings.find(p.ID); it != pings.end() && !allDead) {
      if (it->second.verdict == "ok") {
        k.rank = 0;
        k.ms = it->second.ms;
      } else if (it->second.verdict == "tcp") {
        // `dead` is compared before `group`, so a server that did not connect goes to the end even
        // when it is the preferred or the last one.
        k.dead = 1;
        k.rank = 3;
      } else {
        k.rank = 2;
      }
    }
    if (p.ID == prefer) {
      k.group = 0;
    } else if (p.ID == last) {
      k.group = 1;
    } else if (p.Balancer) {
      k.group = 2;
      // Balancers keep their list order among themselves whatever their pings say; a "tcp" verdict
      // still puts them at the end through `dead`.
      k.rank = 0;
      k.ms = 0;
    }
    keyed.emplace_back(k, &p);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first.tie() < b.first.tie(); });
  std::vector<CachedProfile> out;
  out.reserve(keyed.size());
  for (const auto& [k, p] : keyed) out.push_back(*p);
  return out;
}

// The main list without CDN and travel servers; empty when there is no cached subscription.
std::vector<CachedProfile> Sessions::normalProfiles() {
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  std::vector<CachedProfile> out;
  if (!cache) return out;
  for (const auto& p : cache->Profiles) {
    if (!p.CDN && !isTravel(p)) out.push_back(p);
  }
  return out;
}

std::vector<CachedProfile> Sessions::mobileCands(const SubCache& cache) {
  std::vector<CachedProfile> list = cache.Mobile;
  // A subscription without a mobile list of its own falls back to the CDN servers of the main
  // list.
  if (list.empty()) {
    for (const auto& p : cache.Profiles) {
      if (p.CDN && !isTravel(p)) list.push_back(p);
    }
  }
  return orderByPing(list);
}

// Decides in this order: own proxy, chosen mobile server, forced mobile route, chosen normal
// server, mobile mode "on", automatic choice. It also updates the session (`want`, `wantProf`,
// `prefer`, `forceMobile`), and planChanged calls it too, so those updates happen on a mere
// comparison as well.
SessionPlan Sessions::makePlan(const std::shared_ptr<Session>& s) {
  std::string mobileMode, last, want, prefer;
  CacheRef cache;
  std::optional<CachedProfile> wantProf;
  {
    StateLock lock(core_.mu_);
    const ipc::Settings& settings = core_.settings_->Locked(lock);
    mobileMode = settings.mobileMode == "on" || settings.mobileMode == "off" ? settings.mobileMode : "auto";
    last = settings.lastProfileId;
    cache = core_.cache_->Current(lock);
    // Renames are applied before the lookup; otherwise a server that only changed its ID would
    // count as missing.
    if (auto it = s->renames.find(s->want); it != s->renames.end()) s->want = it->second;
    if (auto it = s->renames.find(s->prefer); it != s->renames.end()) s->prefer = it->second;
    want = s->want;
    prefer = s->prefer;
    wantProf = s->wantProf;
  }
  // Comes before the check of the cache, because the own proxy without borrowed routes needs no
  // subscription. Plan accepts a null cache.
  if (want == "own") return core_.ownProxy().Plan(cache.get());
  if (!cache) return SessionPlan{.error = noServers()};

  std::optional<CachedProfile> wanted;
  if (want != "auto") {
    const CachedProfile* p = findIn(cache->Profiles, want);
    if (!p) p = findIn(cache->Mobile, want);
    if (p) wanted = *p;
    // A server renamed in the panel is the same server under a new id: a session that ran it keeps it.
    if (!wanted && (s->ever || s->boot) && wantProf) {
      if (auto renamed = RenamedProfile(cache.get(), *wantProf)) {
        base::LogInfo("выбранный сервер переименован в панели — тот же сервер");
        want = renamed->ID;
        wanted = std::move(renamed);
      }
    }
    if (!wanted) {
      // A new request for an unknown server is refused, so the user learns of it. A session that
      // has already run, or one started at boot, goes on with the automatic choice instead.
      if (!s->ever && !s->boot) {
        return SessionPlan{
            .error = ipc::ErrorInfo{"bad_params", "Такого сервера нет в подписке. Обновите список серверов."}};
      }
      base::LogInfo("выбранного сервера больше нет в подписке — выбираем сами");
      want = "auto";
    }
    StateLock lock(core_.mu_);
    // Written back so that later rounds start from the new ID or from "auto"; in the latter case
    // `wantProf` is cleared with it.
    s->want = want;
    s->wantProf = wanted;
  }
  // A server chosen by hand is planned even if it is in `broken`; that set filters only the lists
  // below.
  if (wanted && wanted->Mobile()) return SessionPlan{{*wanted}, "mobile", "manual", true, {}};

  std::vector<CachedProfile> mobile;
  for (auto& p : mobileCands(*cache)) {
    if (!s->broken.count(p.ID)) mobile.push_back(std::move(p));
  }
  // Checked ahead of a chosen normal server, so a forced switch overrides that choice. If the mode
  // forbids it or no mobile server is left, the request is dropped and planning goes on with the
  // normal route.
  if (s->forceMobile) {
    if (mobileMode == "off" || mobile.empty()) {
      s->forceMobile = false;
    } else {
      // Read before the move: braces initialise from left to right, so a size() inside them would
      // see the emptied vector.
      bool single = mobile.size() == 1;
      return SessionPlan{std::move(mobile), "mobile", "auto", single, {}};
    }
  }
  if (wanted) return SessionPlan{{*wanted}, "normal", "", true, {}};
  if (mobileMode == "on" && !mobile.empty()) {
    bool single = mobile.size() == 1;
    return SessionPlan{std::move(mobile), "mobile", "manual", single, {}};
  }

  auto found = candidates(cache->Profiles, "auto", last);
  std::vector<CachedProfile> left;
  for (auto& p : found) {
    if (!s->broken.count(p.ID)) left.push_back(std::move(p));
  }
  if (left.empty()) {
    // Servers were found but each has been marked broken: the error kept from them says more than
    // "no servers".
    if (!found.empty() && s->brokenErr) return SessionPlan{.error = s->brokenErr};
    return SessionPlan{.error = noServers()};
  }
  bool single = left.size() == 1;
  return SessionPlan{OrderAuto(left, last, prefer), "normal", "", single, {}};
}

// A different order of candidates is no change; only an error, another route or the loss of `cand`
// is. The ID is translated first, so a renamed server still counts as present.
bool Sessions::planChanged(const std::shared_ptr<Session>& s, const SessionPlan& plan, const CachedProfile& cand) {
  SessionPlan fresh = makePlan(s);
  if (fresh.error || fresh.route != plan.route) return true;
  std::string id = cand.ID;
  {
    StateLock lock(core_.mu_);
    if (auto it = s->renames.find(id); it != s->renames.end()) id = it->second;
  }
  return std::none_of(fresh.candidates.begin(), fresh.candidates.end(),
                      [&](const CachedProfile& p) { return p.ID == id; });
}

// Gives an error only where the account itself is refused. No error means "go on", which includes
// an ended session and an own proxy without any cached list, so the caller cannot take a cache for
// granted.
std::optional<ipc::ErrorInfo> Sessions::ensureProfiles(const std::shared_ptr<Session>& s) {
  const Timing& t = core_.timing();
  const bool own = s->profileID == "own";
  Backoff backoff{t.BackoffMin, t.BackoffMax};
  for (;;) {
    CacheRef cache;
    std::optional<ipc::ErrorInfo> accountErr;
    bool needFresh = false;
    {
      StateLock lock(core_.mu_);
      cache = core_.cache_->Current(lock);
      accountErr = core_.accountErr_;
      // Other stored errors, such as a failed download, do not force a new fetch when a list is
      // there.
      if (accountErr && !accountCode(accountErr->code)) accountErr.reset();
      needFresh = core_.expiry_->NeedFreshLocked(lock);
    }
    // The own proxy is content with any cached list, however old, and whatever the state of the
    // account.
    if (cache && (own || (!accountErr && !needFresh))) break;
    auto fetched = core_.cache_->Fetch(s->ctx.WithTimeout(t.ConnectRefresh));
    if (fetched || s->Ended()) return std::nullopt;
    const ipc::ErrorInfo& err = fetched.error();
    // The own proxy does not depend on the account, so a refusal that would stop a subscription
    // server does not stop it.
    if (own && accountCode(err.code)) return std::nullopt;
    if (accountCode(err.code)) return err;
    // A renewed subscription has new servers; the stored list would only fail. The session waits for the fresh
    // one, as the message promises: a download that lands meanwhile ends the pause, and each pause asks again.
    if (!own && needFresh) {
      base::LogInfo("подписку продлили, а новая ещё не загрузилась — по сохранённой не подключаемся",
                    {{"code", err.code}});
      setConn(s, [&](ConnStatus& c) {
        c.state = std::string(ipc::state::kError);
        c.error = ipc::ErrorInfo{"panel_unavailable",
                                 "Получаем список серверов: сервер подписок ещё не обновился. Пробуем снова сами — "
                                 "обычно это несколько минут.",
                                 "Подписка действует", ""};
      });
      if (!pauseNoTunnel(s, backoff.Step())) return std::nullopt;
      setConn(s, [](ConnStatus& c) { c.state = std::string(ipc::state::kConnecting); });
      continue;
    }
    // After a download that failed for other reasons, an old list is better than no connection.
    // This returns at once, past the background refresh below, which would only repeat the failed
    // request.
    if (cache) {
      base::LogInfo("подписка не обновилась, подключаемся по сохранённой", {{"code", err.code}});
      return std::nullopt;
    }
    // Nothing to connect with: the error is shown, but the session stays alive and asks again
    // after a growing pause.
    setConn(s, [&](ConnStatus& c) {
      c.state = std::string(ipc::state::kError);
      c.error = err;
    });
    if (!pauseNoTunnel(s, backoff.Step())) return std::nullopt;
    setConn(s, [](ConnStatus& c) { c.state = std::string(ipc::state::kConnecting); });
  }

  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  auto fetchedAt = std::chrono::system_clock::time_point(std::chrono::seconds(cache->FetchedAt));
  // A list fetched nine minutes ago is left alone, one fetched eleven minutes ago is refreshed in
  // the background, unless a long diagnostic run is under way.
  if (core_.clock_.WallNow() - fetchedAt < kCacheFresh || core_.diagnostics().LongNow()) return std::nullopt;
  core_.goSafe("refresh-on-connect", [this, s, own] {
    // Uses the service's context and not the session's, so a disconnect does not cancel the
    // download. Only an account refusal ends the session, and not one through the own proxy; other
    // failures are left without effect on it.
    auto fetched = core_.cache_->Fetch(core_.ctx_.WithTimeout(core_.timing().FetchTimeout + std::chrono::seconds(5)));
    if (!fetched && accountCode(fetched.error().code) && !own) failSession(s, fetched.error());
  });
  return std::nullopt;
}

// On a failed read `geoIP_` keeps its earlier value and the service carries on without the codes.
void Sessions::LoadGeoIP() {
  const Deps& d = core_.deps();
  if (!d.GeoIP) return;
  auto codes = d.GeoIP();
  if (!codes) {
    base::LogWarn("коды гео-файла ядра не прочитаны — российские адреса игр только по правилам сервера",
                  {{"err", codes.error()}});
    return;
  }
  geoIP_ = std::move(*codes);
  base::LogInfo("гео-файл ядра", {{"codes", static_cast<int64_t>(geoIP_.size())},
                                  {"direct", geoIP_.count("DIRECT") > 0},
                                  {"whitelist", geoIP_.count("WHITELIST") > 0}});
}

// Measures the servers ahead of an automatic choice. `pinged` fires on both paths, at once when
// there is nothing to measure, so that whoever waits for it is not held up.
void Sessions::startPreping(const std::shared_ptr<Session>& s) {
  bool any = false;
  {
    StateLock lock(core_.mu_);
    any = core_.cache_->Current(lock) && s->want == "auto";
  }
  if (!any) {
    s->pinged.Fire();
    return;
  }
  core_.goSafe("preping", [this, s] {
    // Firing from a destructor covers an exception too. The reference stays valid because the
    // lambda holds `s`.
    struct Fired {
      const base::Signal& pinged;
      ~Fired() { pinged.Fire(); }
    } fired{s->pinged};
    // The returned map is not needed: the results reach OrderAuto through the ping store.
    static_cast<void>(PingProfiles(s->ctx, normalProfiles(), kPingFresh, false));
  });
}

}  // namespace app
