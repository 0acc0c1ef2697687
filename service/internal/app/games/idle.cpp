// The idle configuration of the games-only core: the switch file and the breaker of the live hand-over, the idle
// configuration of the last server with the core's live control added and the system DNS it sends port 53 to,
// whether the idle core could take that server live, and the live change of its DNS.
//
// Live edits of one core hold its live control's `op` for their whole sequence and take `mu` only briefly inside.
#include <fmt/format.h>

#include "base/log.hpp"
#include "core/directdial/directdial.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/idle.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

constexpr auto kBreakerOpen = 24h;
constexpr int kBreakerFails = 2;

const CachedProfile* findCached(const SubCache& cache, const std::string& id) {
  for (const auto* list : {&cache.Profiles, &cache.Mobile}) {
    for (const auto& p : *list) {
      if (p.ID == id) return &p;
    }
  }
  return nullptr;
}

}  // namespace

bool LiveBreaker::Blocked(base::TimePoint t) {
  std::lock_guard lock(mu_);
  return t < until_;
}

bool LiveBreaker::Fail(base::TimePoint t) {
  std::lock_guard lock(mu_);
  if (++fails_ < kBreakerFails) return false;
  until_ = t + kBreakerOpen;
  fails_ = 0;
  return true;
}

void LiveBreaker::Ok() {
  std::lock_guard lock(mu_);
  fails_ = 0;
}

bool AdoptEligible(const CachedProfile& p) {
  return p.ID != "own" && !p.CDN && p.Source != "mobile" && !xcfg::TravelHost(p.Config.text());
}

void GamesOnly::LiveRefresh() {
  const bool on = !datadir::Dir{core_.d_.DataDir, {}}.GamesLiveOff();
  const bool was = gamesLive_.exchange(on);
  // The first reading logs only when the switch is on.
  if (!liveKnown_.exchange(true) ? on : was != on) {
    base::LogInfo("переход на ходу в режиме «только игры»", {{"включён", on}});
  }
}

bool GamesOnly::liveCapable() const { return capable() && core_.d_.Live != nullptr; }

bool GamesOnly::LiveNowLocked(const StateLock& lock) {
  if (!gamesLive_.load() || breaker_.Blocked(core_.clock_.Now()) || !capable()) return false;
  const ipc::Settings& settings = core_.settings_->Locked(lock);
  if (settings.killSwitch) return false;
  const auto& s = core_.sess_;
  if (!s) {
    if (!gonly_ || gonly_->state != "on" || !gonly_->core || !gonly_->live || !gonly_->live->state.load()) {
      return false;
    }
    auto it = gonly_->compat.find(settings.lastProfileId);
    return it != gonly_->compat.end() && it->second;
  }
  if (s->adopted) return s->cur == s->adopted->r && s->adopted->lr && s->adopted->lr->state.load() != nullptr;
  // The current core's own idle configuration decides: an earlier core of the session may have had one where this
  // one has none, and then «Отключить» stops the core.
  return s->cur && !s->cur->idleCfg.empty() && s->cur->live && s->cur->live->state.load() != nullptr;
}

std::shared_ptr<GonlyRun> GamesOnly::AdoptCandidateLocked(const StateLock& lock, const std::string& id) {
  if (!gamesLive_.load() || core_.sess_ || !gonly_) return nullptr;
  const auto& g = gonly_;
  if (g->state != "on" || !g->core || !g->live || !g->live->state.load() || g->adopted) return nullptr;
  if (core_.settings_->Locked(lock).killSwitch) return nullptr;
  if (core_.expiry_->EndHeldLocked(lock) || core_.expiry_->ReconnectWantedLocked(lock)) return nullptr;
  if (breaker_.Blocked(core_.clock_.Now())) return nullptr;
  CacheRef cache = core_.cache_->Current(lock);
  const CachedProfile* p = cache ? findCached(*cache, id) : nullptr;
  if (!p || !AdoptEligible(*p)) return nullptr;
  return g;
}

std::optional<CachedProfile> GamesOnly::liveProfileLocked(const StateLock& lock) {
  CacheRef cache = core_.cache_->Current(lock);
  const CachedProfile* p = cache ? findCached(*cache, core_.settings_->Locked(lock).lastProfileId) : nullptr;
  if (!p || !AdoptEligible(*p)) return std::nullopt;
  return *p;
}

base::Result<std::string> GamesOnly::buildIdle(std::string_view host, bool ownV6, const std::string& dns,
                                               const xcfg::Options& o) {
  try {
    return xcfg::buildIdle(host, xcfg::IdleOptions{.OwnIPv6 = ownV6, .SystemDNS = dns}, "windows", o);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("сбой сборки конфига: {}", e.what()));
  } catch (...) {
    return base::Fail("сбой сборки конфига: неизвестное исключение");
  }
}

std::string GamesOnly::idleSystemDNS() {
  auto iface = directdial::Physical();
  if (!iface) return {};
  for (const auto& ip : iface->DNS) {
    if (ip.IsV4() && !ip.IsLoopback() && !ip.IsUnspecified()) return ip.ToString() + ":53";
  }
  return {};
}

std::optional<GamesOnly::Idle> GamesOnly::liveIdle(const std::shared_ptr<GonlyRun>& g, int healthPort,
                                                   const std::string& healthAddr, const std::string& probeAddr,
                                                   const xcfg::Options& given) {
  const Deps& d = core_.d_;
  if (!d.Live) return std::nullopt;
  auto prof = core_.WithLock([&](const StateLock& lock) { return liveProfileLocked(lock); });
  if (!prof) {
    base::LogInfo("переход на ходу: выбранный сервер не годится для простоя — режим по заглушке (причина: шаблон)");
    return std::nullopt;
  }
  auto ep = d.Live->Endpoint();
  if (!ep) {
    base::LogInfo("переход на ходу: нет сокета API ядра — режим по заглушке (причина: нет API)");
    return std::nullopt;
  }
  xcfg::Options o = given;
  o.GamesOnly = false;
  o.DNSHijack = true;
  o.GameDNS = true;
  HostCache& hosts = core_.hosts();
  if (auto pinned = hosts.otherHosts(hosts.serverHosts(g->ss->ctx, prof->Config.text()))) {
    o.ServerHosts = std::move(*pinned);
  }
  const std::string dns = idleSystemDNS();
  auto failed = [&](const base::Error& err) -> std::optional<Idle> {
    base::LogWarn("переход на ходу: простой не собран — режим по заглушке",
                  {{"profile", prof->String()}, {"err", maskErr(err)}});
    d.Live->Release(*ep);
    return std::nullopt;
  };
  auto idle = buildIdle(prof->Config.text(), ownIPv6(), dns, o);
  if (!idle) return failed(idle.error());
  auto injected = d.Live->Inject(*idle, *ep, healthPort);
  if (!injected) return failed(injected.error());
  auto state = xcfg::NewLiveState(injected->config);
  if (!state) return failed(state.error());
  {
    StateLock lock(core_.mu_);
    g->sysDNS = dns;
  }
  auto live = std::make_shared<LiveRun>();
  live->ep = *ep;
  live->opts = std::move(o);
  live->host = prof->Config.text();
  live->healthPort = healthPort;
  live->probeAddr = probeAddr;
  live->state.store(std::make_shared<const xcfg::LiveState>(std::move(*state)));
  static_cast<void>(healthAddr);
  return Idle{std::move(injected->config), std::move(live), std::move(*prof), std::move(injected->skip)};
}

void GamesOnly::StartCompat() {
  core_.goSafe("compat", [this] { RefreshCompat(); });
}

void GamesOnly::RefreshCompat() {
  const Deps& d = core_.d_;
  std::shared_ptr<GonlyRun> g;
  std::shared_ptr<LiveRun> live;
  std::optional<CachedProfile> prof;
  std::shared_ptr<const xcfg::LiveState> state;
  LiveKey key;
  std::string last;
  {
    StateLock lock(core_.mu_);
    g = gonly_;
    CacheRef cache = core_.cache_->Current(lock);
    if (!g || !g->live || !g->ss->cur || !cache) return;
    live = g->live;
    last = core_.settings_->Locked(lock).lastProfileId;
    if (const CachedProfile* p = findCached(*cache, last)) prof = *p;
    state = live->state.load();
    key = core_.sessions_->coreKeyLocked(lock, *g->ss);
  }
  bool ok = prof && state && AdoptEligible(*prof) && d.Live;
  // A hand-over may be changing the options meanwhile: the check works on a copy.
  xcfg::Options o = live->Built().opts;
  if (ok) ok = core_.hosts().liveHosts(g->ss->ctx, o.ServerHosts, prof->Config.text(), false).second;
  if (ok) {
    o.BypassProcesses = key.Bypass();
    o.GameProcesses = key.Games();
    o.GameRoute = key.route;
    auto built = core_.sessions_->build(prof->Config.text(), o);
    ok = built.has_value();
    if (ok) {
      auto injected = d.Live->Inject(*built, live->ep, live->healthPort);
      ok = injected && xcfg::PlanLive(injected->config, *state).has_value();
    }
  }
  StateLock lock(core_.mu_);
  if (gonly_ != g || g->live != live) return;
  g->compat = {{last, ok}};
  core_.publishStatusLocked(lock);
}

bool GamesOnly::linkedLocked(const StateLock&, const GonlyRun& g) const {
  if (g.adopted) return true;
  const auto& s = core_.sess_;
  return s && (s->adoptG.get() == &g || g.returning == s);
}

bool GamesOnly::linked(const std::shared_ptr<GonlyRun>& g) {
  StateLock lock(core_.mu_);
  return linkedLocked(lock, *g);
}

std::shared_ptr<Run> GamesOnly::waitAdoptEnd(const std::shared_ptr<GonlyRun>& g) {
  if (!linked(g)) return nullptr;
  while (linked(g) && !g->ss->ctx.Ended()) {
    base::Timer poll(core_.clock_, core_.t_.GamesOnlyPoll);
    base::Select(base::On(poll.Fired(), [] {}), base::On(g->ss->ctx.Done(), [] {}), base::On(core_.ctx_.Done(), [] {}));
    if (core_.ctx_.Ended()) break;
  }
  StateLock lock(core_.mu_);
  auto r = g->ss->cur;
  if (r && r->proc && !r->proc->Done().Fired()) return r;
  return nullptr;
}

void GamesOnly::liveCoreGone(const std::shared_ptr<GonlyRun>& g) {
  StateLock lock(core_.mu_);
  g->live = nullptr;
  g->idle.clear();
  g->adopted = nullptr;
  g->compat.clear();
}

std::pair<bool, std::string> GamesOnly::idleDNSStale(const std::shared_ptr<GonlyRun>& g) {
  bool adopted;
  std::string was;
  bool live;
  {
    StateLock lock(core_.mu_);
    adopted = linkedLocked(lock, *g);
    was = g->sysDNS;
    live = g->live != nullptr;
  }
  if (!live || adopted || !gamesLive_.load()) return {false, {}};
  std::string now = idleSystemDNS();
  return {!now.empty() && !was.empty() && now != was, now};
}

GamesOnly::IdleDNS GamesOnly::refreshIdleDNS(const std::shared_ptr<GonlyRun>& g, const std::string& dns) {
  const Deps& d = core_.d_;
  const Timing& t = core_.t_;
  if (dns.empty()) return IdleDNS::kDone;
  std::shared_ptr<LiveRun> live;
  std::shared_ptr<Run> r;
  std::string idle;
  {
    StateLock lock(core_.mu_);
    live = g->live;
    r = g->ss->cur;
    idle = g->idle;
  }
  if (!live || !r || !d.Live) return IdleDNS::kNotDone;
  std::lock_guard op(live->op);
  {
    StateLock lock(core_.mu_);
    if (g->ss->cur != r || linkedLocked(lock, *g)) return IdleDNS::kDone;
  }
  auto state = live->state.load();
  if (!state || g->ss->ctx.Ended()) return IdleDNS::kNotDone;
  Adoption a{g, r, live, idle, {}};
  auto [next, nextDNS] = freshIdle(a, dns);
  // A rebuild that failed gives back the configuration the core runs: nothing would change, and reporting the
  // change as done would leave the core on the old server for good.
  if (nextDNS != dns) return IdleDNS::kNotDone;
  auto plan = xcfg::PlanLive(next, *state);
  if (!plan) return IdleDNS::kNotDone;
  const auto& ctx = g->ss->ctx;
  if (!plan->AddOutbounds.empty()) {
    if (!d.Live->AddOutbounds(ctx.WithTimeout(t.LiveTimeout), live->ep, plan->AddOutbounds)) return IdleDNS::kNotDone;
  }
  if (!d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), live->ep, plan->Routing)) {
    // The core drops its rules before it checks new ones: a refused change would send the games past the bridge,
    // on the default exit. The rules it ran go back, or a new core brings them.
    auto restored = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), live->ep, state->RestoreRouting());
    if (restored && !plan->Added.empty()) {
      restored = d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), live->ep, xcfg::TagsRequest(plan->Added));
    }
    if (restored) return IdleDNS::kNotDone;
    live->state.store(nullptr);
    base::LogWarn("режим «только игры»: правила ядра не вернулись после отказа — ядро простоя заново",
                  {{"why", restored.error()}});
    return IdleDNS::kRulesLost;
  }
  live->state.store(std::make_shared<const xcfg::LiveState>(plan->Next));
  {
    StateLock lock(core_.mu_);
    g->idle = next;
    g->sysDNS = nextDNS;
    g->games = a.games;
  }
  if (!plan->RemoveOutbounds.empty()) {
    if (!d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), live->ep, plan->RemoveOutbounds)) {
      live->state.store(nullptr);
      return IdleDNS::kNotDone;
    }
  }
  base::LogInfo("системный DNS простоя сменён на ходу");
  return IdleDNS::kDone;
}

}  // namespace app
