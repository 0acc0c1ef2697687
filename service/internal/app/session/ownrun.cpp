// The own proxy as the profile "own": its plan, the configuration of each core start (name lookup, a quick check of
// each address, the remembered good address), the reaction to a refreshed lending server, and what the profile
// list and reports learn of it.
#include <algorithm>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/health/ownproxy.hpp"
#include "core/xcfg/ownproxy.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// One budget for all the address checks of a core start together, not for each address.
constexpr auto kQuickChecks = 10s;
constexpr size_t kMaxAddrs = 4;
constexpr size_t kMinMasked = 3;  // code points: shorter logins and passwords would mask common words
// Used when the lending server is missing from the main list, may no longer lend, or has a
// configuration that cannot be merged because of its main balancer.
ipc::ErrorInfo routesGone() {
  return {"proxy_routes",
          "Сервера, чьи маршруты выбраны для своего прокси, больше нет в списке. Выберите "
          "маршруты заново в настройках прокси.",
          "Сервера для маршрутов больше нет"};
}
ipc::ErrorInfo notBuilt() {
  return {"xray_failed",
          "Не удалось подготовить настройки для этого сервера. Выберите другой сервер или "
          "обновите список.",
          "Настройки сервера не подошли"};
}

// Lets a failure found without a check, such as an empty name lookup, go through errOwnProxy like
// a real check result.
health::ProxyResult verdictOnly(std::string verdict) {
  health::ProxyResult r;
  r.Verdict = std::move(verdict);
  return r;
}

// Moves `addr` to the front when it is in the list at a later place; the others keep their order.
void toFront(std::vector<std::string>& list, const std::string& addr) {
  auto it = std::find(list.begin(), list.end(), addr);
  // Rotating the range [begin, it] by one: with {a, b, c} and c, the list becomes {c, a, b}. A
  // plain swap would give {c, b, a} and lose the order of the rest.
  if (it != list.end() && it != list.begin()) std::rotate(list.begin(), it, it + 1);
}

}  // namespace

// The reference is copied under the state lock and keeps the cache alive after the lock is
// released, so callers read it unlocked.
CacheRef OwnProxy::currentCache() {
  StateLock lock(core_.mu_);
  return core_.cache_->Current(lock);
}

bool OwnProxy::TunSession() {
  // A TUN core of ours catches the check's plain traffic: the session's, or the games-only mode's own.
  StateLock lock(core_.mu_);
  return (core_.sess_ && core_.sess_->mode == ipc::mode::kTun) || core_.gamesOnly().HasCoreLocked(lock);
}

// `host` is separate from rec.Host because the profile is built with the stored name, while
// RunConfig passes the address that its check settled on.
tl::expected<std::string, ipc::ErrorInfo> OwnProxy::hostConfig(const OwnRecord& rec, const SubCache* cache,
                                                               const std::string& host) {
  std::optional<std::string> lender;
  if (rec.routes() == "server") {
    const CachedProfile* found = nullptr;
    if (cache) {
      // Only the main list is searched, and the first profile with the ID decides, as in
      // RouteConfig. A lender that is still there but not routable counts as gone; the proxy is
      // not quietly started without the chosen routes.
      for (const auto& p : cache->Profiles) {
        if (p.ID == rec.RoutesProfileID) {
          found = &p;
          break;
        }
      }
    }
    if (!found || !routable(*found)) return tl::unexpected(routesGone());
    lender = found->Config.text();
  }
  xcfg::OwnProxy proxy{rec.Type, host, static_cast<int>(rec.Port), rec.User, rec.Pass};
  auto built = xcfg::OwnProxyHost(proxy, lender.value_or(""));
  if (built) return std::move(*built);
  base::LogError("конфиг своего прокси не собран", {{"routes", rec.routes()}, {"err", built.error()}});
  // This error lies in the lender's configuration, so the user is asked to choose other routes and
  // not another server.
  if (built.error().Is(xcfg::kMainBalancer)) return tl::unexpected(routesGone());
  return tl::unexpected(notBuilt());
}

// Wraps the proxy as a CachedProfile, so that the session code can run it like a subscription
// server. Needs no network: lookup and checks are left to RunConfig.
tl::expected<CachedProfile, ipc::ErrorInfo> OwnProxy::profile(const SubCache* cache) {
  auto rec = Current();
  if (!rec) return tl::unexpected(OwnNotConfigured());
  auto config = hostConfig(*rec, cache, rec->Host);
  if (!config) return tl::unexpected(config.error());
  auto raw = json::Raw::From(*config);
  if (!raw) {
    base::LogError("конфиг своего прокси не собран", {{"routes", rec->routes()}, {"err", raw.error()}});
    return tl::unexpected(notBuilt());
  }
  CachedProfile p;
  p.ID = "own";
  p.Name = "Свой прокси";
  p.Kind = "own";
  p.Source = "main";
  p.Config = std::move(*raw);
  return p;
}

SessionPlan OwnProxy::Plan(const SubCache* cache) {
  auto p = profile(cache);
  if (!p) return SessionPlan{.error = p.error()};
  return SessionPlan{{std::move(*p)}, "normal", "", true, {}};
}

// Gives the IPv4 addresses to try, best first. A failed or empty lookup falls back to the last
// good answer of this run; an empty list means that there was none either. With no resolver at all
// the name itself is returned.
std::vector<std::string> OwnProxy::resolve(const base::Context& ctx, const std::string& host, bool tunnel) {
  const Deps& d = core_.deps();
  net::LookupFunc look = d.Resolve ? d.Resolve : d.DirectLookup ? d.DirectLookup(tunnel) : nullptr;
  if (!look) return {host};
  // At least three seconds, whatever the setting: a ResolveTimeout of 1 s gives 3 s, one of 5 s
  // stays 5 s.
  auto answer = look(ctx.WithTimeout(std::max<base::Duration>(core_.timing().ResolveTimeout, 3s)), host);
  std::vector<std::string> found;
  if (answer) {
    for (const auto& ip : *answer) {
      net::IpAddress a = ip.IsV4Mapped() ? ip.Unmap() : ip;
      if (a.IsV4()) found.push_back(a.ToString());
    }
  }
  StateLock lock(core_.mu_);
  if (found.empty()) return ips_[host];
  // The remembered address only changes the order. If the new answer no longer holds it, it is not
  // tried.
  if (auto good = good_.find(host); good != good_.end()) toFront(found, good->second);
  ips_[host] = found;
  return found;
}

void OwnProxy::remember(const std::string& host, const std::string& addr) {
  StateLock lock(core_.mu_);
  good_[host] = addr;
  // The stored lookup is reordered too, so a later fallback to it also starts with the address
  // that worked.
  if (auto it = ips_.find(host); it != ips_.end()) toFront(it->second, addr);
}

// Finds an address, checks it and builds the core's configuration with that address in place of
// the name. Called for each core start, so a changed record, lookup or lender takes effect at the
// next one.
tl::expected<std::string, ipc::ErrorInfo> OwnProxy::RunConfig(const std::shared_ptr<Session>& s) {
  auto rec = Current();
  if (!rec) return tl::unexpected(OwnNotConfigured());
  const bool tunnel = s->mode == ipc::mode::kTun;
  std::vector<std::string> addrs;
  if (net::IpAddress::Parse(rec->Host)) {
    addrs = {rec->Host};
  } else {
    addrs = resolve(s->ctx, rec->Host, tunnel);
  }
  if (addrs.empty()) {
    base::LogWarn("адрес своего прокси не найден");
    return tl::unexpected(errOwnProxy(rec->Type, verdictOnly("dns")));
  }

  // `target` takes the address under test, while `rec` keeps the stored name, which is needed
  // below as the key for remember.
  OwnRecord target = *rec;
  target.Host = addrs.front();
  // The check runs before every core start: a proxy that fails it never gets a core.
  base::Context limit = s->ctx.WithTimeout(kQuickChecks);
  health::ProxyResult r;
  for (size_t i = 0; i < addrs.size() && i < kMaxAddrs; ++i) {
    target.Host = addrs[i];
    r = Check(limit, true, tunnel, target);
    // Only "tcp" moves on to the next address; any other verdict settles the matter. With six
    // addresses the loop stops after the fourth. On leaving it, `r` and target.Host belong to the
    // same check.
    if (r.Verdict != "tcp" || i + 1 >= addrs.size() || i + 1 >= kMaxAddrs || limit.Ended()) break;
    base::LogInfo("свой прокси не ответил по одному из адресов — пробуем следующий",
                  {{"n", static_cast<int64_t>(i + 1)}});
  }
  // Comes before the verdict is read, as a check cut short by the session's end says nothing about
  // the proxy.
  if (s->Ended()) return tl::unexpected(InternalError());
  if (r.Verdict == "ok") {
    if (target.Host != rec->Host) remember(rec->Host, target.Host);
  } else if (r.Verdict == "error" || r.Verdict == "timeout") {
    base::LogInfo("свой прокси не проверен перед ядром — пробуем ядро", {{"verdict", r.Verdict}, {"detail", r.Detail}});
  } else {
    base::LogWarn("свой прокси не прошёл проверку", {{"verdict", r.Verdict}, {"detail", r.Detail}});
    return tl::unexpected(errOwnProxy(rec->Type, r));
  }
  // The cache is read only now, because the checks can take seconds and the list may have been
  // refreshed meanwhile. This can still fail if the lender has gone.
  return hostConfig(*rec, currentCache().get(), target.Host);
}

void OwnProxy::SyncRun(const std::shared_ptr<Session>& s, const std::string& runningConfig, bool force) {
  auto fresh = profile(currentCache().get());
  // With the record or its lender gone, the running session is left as it is.
  if (!fresh) return;
  // `fresh` is built with the stored host, so `runningConfig` must be too; a text from RunConfig
  // holds the checked address and would differ for a named proxy. When they match, a restart that
  // was waiting is called off.
  if (fresh->Config.text() == runningConfig) {
    s->pending.store(0);
    s->reloadNow.store(false);
    s->urgent.store(false);
    return;
  }
  if (force || s->urgent.load()) {
    s->reloadNow.store(true);
  } else {
    int64_t zero = 0;
    // Set only from zero, so the time of the first unapplied change stays and further refreshes
    // neither move it nor log again.
    if (s->pending.compare_exchange_strong(zero, core_.clock_.WallNow().time_since_epoch().count())) {
      base::LogInfo("маршруты своего прокси обновились — применим, когда соединений не будет");
    }
  }
  s->Kick(KickReason::kRestart);
}

void OwnProxy::WithOwn(ipc::ProfilesResult& r) {
  auto rec = Current();
  if (!rec) return;
  r.ownProxy = ipc::OwnProxyBrief{rec->Type, rec->routes(), rec->RoutesProfileID};
}

// The host, its last looked-up addresses, the login and the password. Length counts in code
// points, not bytes: a two-letter Cyrillic login takes four bytes in UTF-8 but is still too short
// to mask.
std::vector<std::string> OwnProxy::Secrets() {
  auto rec = Current();
  if (!rec) return {};
  std::vector<std::string> out{rec->Host};
  {
    StateLock lock(core_.mu_);
    if (auto it = ips_.find(rec->Host); it != ips_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (text::RuneCount(rec->User) >= kMinMasked) out.push_back(rec->User);
  if (text::RuneCount(rec->Pass) >= kMinMasked) out.push_back(rec->Pass);
  return out;
}

}  // namespace app
