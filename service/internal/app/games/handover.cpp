// The hand-over of a running core between the games-only mode and a VPN session in TUN mode, by live edits of its
// routing and outbounds, so that the TUN adapter and the game flows stay up: a connecting session adopts the idle
// core, lowers it back to idle at its end, or hands its own core to a new games-only run. Every path falls back to
// stopping one core and starting the other; the breaker stops repeated tries.
//
// Live edits of one core hold its live control's `op` for their whole sequence and take `mu` only briefly inside;
// every command has its own time limit on the games-only run's context, so stopping the mode aborts them.
#include <algorithm>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/idle.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// kDeclined means that the core was not touched. kNoAnswer and kCommandFailed mean that it was
// changed and put back. kUncertain means that the rollback failed or the run ended midway, so the
// core's contents are not known.
enum AdoptCode : int { kAdopted = 0, kDeclined = 1, kNoAnswer = 2, kCommandFailed = 3, kUncertain = 4 };
constexpr size_t kBalancerExits = 3;  // the ordinary servers' exits an adopted balancer tries, at most

}  // namespace

// A bridge that a games-only run may take over must outlive the session, so it is tied to the
// service's context; in the other cases it ends with the session. The result refers into the core
// or the session, which must stay alive while it is used.
const base::Context& GamesOnly::BridgeLife(const std::shared_ptr<Session>& s) const {
  if (gamesLive_.load() && s->mode == ipc::mode::kTun && capable()) return core_.ctx_;
  return s->ctx;
}

// Tells whether a games-only core would be wanted if no session stood in the way; HandBack asks
// this before giving one away. The settings must call for the VPN route in TUN mode with a
// non-empty list, and a login without a token is not enough. The caller holds `mu`.
bool GamesOnly::wantCoreLocked(const StateLock& lock) const {
  if (!capable()) return false;
  const ipc::Settings& s = core_.settings_->Locked(lock);
  if (!s.gameMode || s.gameRoute != "vpn" || s.gameProcesses.empty() || s.mode != ipc::mode::kTun) return false;
  if (!core_.login_->LoggedIn(lock) || core_.login_->Token(lock).empty()) return false;
  if (core_.expiry_->EndHeldLocked(lock) || core_.expiry_->ReconnectWantedLocked(lock)) return false;
  return !hold_.load();
}

// No value means that the caller goes on with an ordinary start; a value is the result of waiting
// on the adopted core. Where a games-only run was offered and could not be adopted, it has been
// stopped by then, so the two cores do not run side by side.
std::optional<StartResult> GamesOnly::StartAdopted(const std::shared_ptr<Session>& s, base::Duration readyTimeout,
                                                   const base::Signal* pinged, const std::function<bool()>& abandon,
                                                   const CachedProfile& target) {
  const Deps& d = core_.d_;
  std::shared_ptr<GonlyRun> g;
  std::shared_ptr<Run> r;
  std::shared_ptr<LiveRun> lr;
  std::string idle, idleGames, prefer;
  bool coreOn = false;
  LiveKey lists;
  {
    StateLock lock(core_.mu_);
    g = s->adoptG;
    // Nothing is offered, or the session has already adopted: there is nothing to release.
    if (!g || s->adopted) return std::nullopt;
    lists = core_.sessions_->coreKeyLocked(lock, *s);
    prefer = s->prefer;
    coreOn = g->state == "on" && g->core;
    r = g->ss->cur;
    lr = g->live;
    idle = g->idle;
    idleGames = g->games;
  }
  auto a = std::make_shared<Adoption>(Adoption{g, r, lr, idle, target, idleGames});
  bool took = false;
  // The live control must belong to the very core in `cur`, and an idle configuration must exist,
  // or the core could not be brought back to idle later.
  if (AdoptEligible(target) && !s->Ended() && coreOn && r && lr && r->live == lr && !idle.empty()) {
    StateLock lock(core_.mu_);
    // The lock was released after the first reading, so the state and the core are tested again
    // before ownership moves; a mode that stopped or replaced its core meanwhile is left alone.
    if (g->state == "on" && g->core && g->ss->cur == r && !g->adopted) {
      // The run leaves one session's `cur` and enters the other's in the same locked step, because
      // whoever has it there is the one to stop it.
      s->cur = r;
      s->adopted = a;
      g->ss->cur = nullptr;
      g->adopted = s;
      took = true;
    }
  }
  if (!took) {
    releaseGonly(s);
    return std::nullopt;
  }

  const int code = adoptRun(*a, prefer, lists);
  base::LogInfo("усыновление: итог", {{"res", static_cast<int64_t>(code)}});
  if (code == kAdopted) {
    if (!core_.games().Adopt(g->ss, s)) base::LogInfo("усыновление: мост не у режима");
    // The core counted the games-only traffic before: the session counts from zero, and a later stop adds back
    // exactly what was taken off.
    if (d.Stats && !r->metricsAddr.empty()) {
      if (auto got = d.Stats(s->ctx.WithTimeout(core_.t_.LiveTimeout), r->metricsAddr, r->skip)) {
        StateLock lock(core_.mu_);
        // With 500 bytes counted before the adoption the base is -500, and a later reading of 700
        // counts as 200. When the counters cannot be read, the bases stay as they were.
        s->rxBase = -got->rx;
        s->txBase = -got->tx;
        r->lastRx = got->rx;
        r->lastTx = got->tx;
      }
    }
    // The breaker is cleared as soon as the live edits succeed; how the wait for readiness ends
    // does not count against them.
    breaker_.Ok();
    return core_.sessions_->waitReady(s, r, readyTimeout, pinged, abandon, target);
  }
  {
    // Gives the core back to the mode's session, so that the stop below finds it in `cur` there.
    StateLock lock(core_.mu_);
    s->cur = nullptr;
    s->adopted = nullptr;
    g->ss->cur = r;
    g->adopted = nullptr;
  }
  // Only failed or uncertain commands count towards the breaker. A declined plan or a server that
  // does not answer says nothing against live edits.
  if ((code == kCommandFailed || code == kUncertain) && breaker_.Fail(core_.clock_.Now())) {
    base::LogWarn("переход на ходу: два сбоя подряд — сутки прежним путём (с перезапуском ядра)");
  }
  releaseGonly(s);
  return std::nullopt;
}

// The session drops its link first, and the mode is stopped with `mu` free.
void GamesOnly::releaseGonly(const std::shared_ptr<Session>& s) {
  {
    StateLock lock(core_.mu_);
    s->adoptG = nullptr;
  }
  Stop();
}

// The target's outbounds are added, the probe is routed to the new exit and checked, then the full
// routing goes in, the new state is stored, and only then do the old outbounds go. Up to the final
// routing a failure can still be rolled back.
int GamesOnly::adoptRun(Adoption& a, const std::string& prefer, const LiveKey& lists) {
  const Deps& d = core_.d_;
  const Timing& t = core_.t_;
  std::lock_guard op(a.lr->op);
  const auto& ctx = a.g->ss->ctx;
  auto state = a.lr->state.load();
  // A null state is left by an edit that failed beyond repair: what the core holds is then
  // unknown, and no plan can be made against it.
  if (!state || ctx.Ended() || !d.Live) return kDeclined;

  auto [hosts, known] = core_.hosts().liveHosts(ctx, a.lr->opts.ServerHosts, a.target.Config.text(), true);
  if (!known) {
    base::LogInfo("усыновление: адреса сервера нет в ядре — прежним путём");
    return kDeclined;
  }
  xcfg::Options o = a.lr->opts;
  o.BypassProcesses = lists.Bypass();
  o.GameProcesses = lists.Games();
  o.GameRoute = lists.route;
  // Without a new host table the options keep the one the core was built with.
  if (hosts) o.ServerHosts = std::move(*hosts);
  // Building, injecting the live control and planning share one result, so a failure at any step
  // declines before a command has been sent.
  auto plan = [&]() -> base::Result<xcfg::LivePlan> {
    auto built = core_.sessions_->build(a.target.Config.text(), o);
    if (!built) return base::Fail(built.error());
    auto injected = d.Live->Inject(*built, a.lr->ep, a.lr->healthPort);
    if (!injected) return base::Fail(injected.error());
    return xcfg::PlanLive(injected->config, *state);
  }();
  if (!plan) {
    base::LogInfo("усыновление: прежним путём", {{"why", LiveWhy(plan.error())}});
    return kDeclined;
  }
  // A balancer has no single exit to probe: each of a few ordinary servers' exits in turn becomes the balancers'
  // fallback and is probed, within one small budget for all.
  const bool balanced = plan->Main.empty();
  // With a single main exit the loop below runs once and gives it the full SwitchCheck time.
  const std::vector<std::string> exits = balanced ? balancerExits(a, *plan, prefer) : std::vector{plan->Main};
  if (exits.empty()) {
    base::LogInfo("усыновление: у «Авто» нет запасного сервера — прежним путём");
    return kDeclined;
  }

  // Returns the caller's code only when the rollback went through. The routing goes back before
  // the added outbounds are removed, so that no installed rule names an outbound that is gone.
  auto restore = [&](int code) -> int {
    // The commands run on this context and would be aborted at once, so the result can only be
    // uncertain.
    if (ctx.Ended()) return kUncertain;
    auto restored = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, state->RestoreRouting());
    if (restored && !plan->Added.empty()) {
      restored = d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, xcfg::TagsRequest(plan->Added));
    }
    if (restored) return code;
    // Clearing the state bars further live edits of this core.
    a.lr->state.store(nullptr);
    base::LogWarn("усыновление: откат не прошёл — ядро надо остановить", {{"why", restored.error()}});
    return kUncertain;
  };
  if (!plan->AddOutbounds.empty()) {
    if (auto added = d.Live->AddOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, plan->AddOutbounds); !added) {
      base::LogWarn("усыновление не прошло (ado)", {{"why", added.error()}});
      // A failed addition is rolled back as well, since part of the outbounds may already be in.
      return restore(kCommandFailed);
    }
  }
  // One deadline covers the probes of all the exits, so slow servers cannot add up their waiting
  // times.
  const base::TimePoint deadline = core_.clock_.Now() + t.AdoptTotal;
  std::optional<std::string> routing;
  for (const std::string& exit : exits) {
    base::Duration probeTime = t.SwitchCheck;
    if (balanced) {
      const base::Duration left = deadline - core_.clock_.Now();
      if (left <= base::Duration::zero()) break;
      // The last probe gets only what is left: with 2 seconds to go and a probe limit of 3, it has
      // 2.
      probeTime = std::min<base::Duration>(left, t.AdoptProbe);
    }
    std::string withExit = plan->Routing;
    if (balanced) {
      auto fallback = xcfg::SetFallback(plan->Routing, exit);
      // An exit that cannot be set as the fallback, or a routing with no balancer to take it, is
      // passed over without a probe.
      if (!fallback || fallback->balancers == 0) continue;
      withExit = std::move(fallback->body);
    }
    auto probeRouting = xcfg::ProbeRoutingTo(exit, *state);
    if (!probeRouting) {
      base::LogWarn("усыновление не прошло (правила проверки)", {{"why", probeRouting.error()}});
      return restore(kCommandFailed);
    }
    // These rules are derived from the state the core runs now, and those for the next exit
    // replace them. The target's own routing is not installed yet.
    if (auto routed = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, *probeRouting); !routed) {
      base::LogWarn("усыновление не прошло (правила проверки)", {{"why", routed.error()}});
      return restore(kCommandFailed);
    }
    if (core_.sessions_->checkServerWithin(ctx, a.lr->probeAddr, probeTime)) {
      // Keeps the routing with this exit as its fallback, so the balancers fall back to a server
      // that has just answered.
      routing = std::move(withExit);
      break;
    }
  }
  // Reached when no exit answered, the time ran out, or no fallback could be set.
  if (!routing) {
    base::LogInfo("усыновление: новый сервер не ответил — прежним путём");
    return restore(kNoAnswer);
  }
  if (auto routed = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, *routing); !routed) {
    base::LogWarn("усыновление не прошло (adrules)", {{"why", routed.error()}});
    return restore(kCommandFailed);
  }
  // The state records the routing as installed, the balancers' fallback included, so that a later rollback puts
  // back what the core ran.
  xcfg::LiveState next = plan->Next;
  if (auto body = json::Parse(*routing); body && body->IsObject()) {
    if (const json::Value* installed = body->AsObject()->FindExact("routing")) {
      next.routing = json::Write(*installed, {.sort_members = true});
    }
  }
  a.lr->state.store(std::make_shared<const xcfg::LiveState>(std::move(next)));
  // Records what the core is now built from; PrepareIdle reads it back to derive an idle
  // configuration.
  a.lr->SetBuilt(o, a.target.Config.text());
  // The new routing is already installed, so the outbounds removed here are no longer needed by
  // it.
  if (!plan->RemoveOutbounds.empty()) {
    if (auto removed = d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, plan->RemoveOutbounds);
        !removed) {
      // The adoption still stands, because the session's routing works. The null state only rules
      // out later live edits, so the core will have to be restarted instead.
      a.lr->state.store(nullptr);
      base::LogWarn("усыновление: выход простоя не снят — дальше только с перезапуском ядра");
    }
  }
  {
    StateLock lock(core_.mu_);
    // The run now carries the target's profile and the lists read at the beginning, before any
    // editing; an edit made since differs from `applied`.
    a.r->prof = a.target;
    a.r->applied = lists;
  }
  base::LogInfo("ядро режима усыновлено сеансом", {{"profile", a.target.String()},
                                                   {"added", static_cast<int64_t>(plan->Added.size())},
                                                   {"removed", static_cast<int64_t>(plan->Removed.size())}});
  return kAdopted;
}

// Returns the tags the core holds, in the order autoFallbackTags gave them. Tags absent from the
// planned state are left out, so the result may be empty, which adoptRun takes as a reason to
// decline.
std::vector<std::string> GamesOnly::balancerExits(const Adoption& a, const xcfg::LivePlan& plan,
                                                  const std::string& prefer) {
  // The servers' outbounds are named by the configuration's tags; the core may hold them under suffixed ones.
  std::vector<std::string> out;
  for (const std::string& tag : core_.sessions_->autoFallbackTags(a.target.Config.text(), prefer, kBalancerExits,
                                                                  xcfg::HealthBalancerSelectors(plan.Routing))) {
    auto held = std::find_if(plan.Next.outs.begin(), plan.Next.outs.end(),
                             [&](const xcfg::LiveOut& o) { return o.logical == tag; });
    if (held != plan.Next.outs.end() && out.size() < kBalancerExits) out.push_back(held->actual);
  }
  return out;
}

// Gives null when the session has adopted nothing or when the adopted core is another than `r`, so
// that an old adoption is not applied to a different core.
std::shared_ptr<Adoption> GamesOnly::AdoptionOf(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  StateLock lock(core_.mu_);
  return s->adopted && s->adopted->r == r ? s->adopted : nullptr;
}

// True means that the mode owns the core again and the session must not stop it. False leaves it
// in the session's `cur`, for the caller to end in another way; that is also the answer while the
// kill switch is on.
bool GamesOnly::LowerAdopted(const std::shared_ptr<Session>& s, const std::shared_ptr<Adoption>& a) {
  if (core_.WithLock([&](const StateLock& lock) { return core_.settings_->Locked(lock).killSwitch; })) return false;
  const auto& g = a->g;
  if (!lowerToIdle(*a)) {
    // When the mode was stopped meanwhile, its context aborted the commands; that is no failure of
    // live editing and does not count.
    if (!g->ss->ctx.Ended()) breaker_.Fail(core_.clock_.Now());
    return false;
  }
  {
    // The links in both directions and both `cur` fields change under one lock, so the core does
    // not appear to have two owners or none.
    StateLock lock(core_.mu_);
    g->returning = s;
    a->r->prof = g->idleProf;
    a->r->applied = core_.sessions_->coreKeyLocked(lock, *g->ss);
    a->r->lastRx = a->r->lastTx = 0;
    s->adoptG = nullptr;
    s->adopted = nullptr;
    s->cur = nullptr;
    g->adopted = nullptr;
    g->ss->cur = a->r;
    g->compat.clear();
  }
  // The game channel follows the core back; the mode's watch takes a channel it does not own for a
  // stopped one.
  core_.games().Adopt(s, g->ss);
  StartCompat();
  Wake();
  return true;
}

// For a core that will not return to the mode: `cur` of the session is left as it is, so the
// session remains its owner and stops it.
void GamesOnly::DetachAdopted(const std::shared_ptr<Session>& s, const std::shared_ptr<Adoption>& a) {
  {
    StateLock lock(core_.mu_);
    s->adoptG = nullptr;
    s->adopted = nullptr;
    a->g->adopted = nullptr;
    // Cleared before the run is cancelled, so that the ending mode finds no core of its own to
    // stop.
    a->g->ss->cur = nullptr;
  }
  a->g->ss->ctx.Cancel();
}

// Adds the idle outbounds, installs the idle routing, then removes the session's outbounds. It
// moves no ownership; the callers do that after success. A failure in planning or in a command
// clears the live state, which leaves a restart as the only way on.
bool GamesOnly::lowerToIdle(Adoption& a) {
  const Deps& d = core_.d_;
  const Timing& t = core_.t_;
  std::lock_guard op(a.lr->op);
  const auto& ctx = a.g->ss->ctx;
  auto state = a.lr->state.load();
  if (!state || ctx.Ended() || !d.Live) return false;
  // This may also replace the adoption's game list, so that the list matches the configuration
  // returned.
  auto [idle, dns] = freshIdle(a);
  auto plan = xcfg::PlanLive(idle, *state);
  if (!plan) {
    base::LogWarn("опускание в простой: план не рассчитан", {{"why", LiveWhy(plan.error())}});
    a.lr->state.store(nullptr);
    return false;
  }
  auto failed = [&](std::string_view step, const base::Error& why) {
    a.lr->state.store(nullptr);
    base::LogWarn("опускание в простой не прошло", {{"step", step}, {"why", LiveWhy(why)}});
    return false;
  };
  if (!plan->AddOutbounds.empty()) {
    if (auto added = d.Live->AddOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, plan->AddOutbounds); !added) {
      return failed("ado", added.error());
    }
  }
  if (auto routed = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, plan->Routing); !routed) {
    if (!plan->Added.empty()) {
      // The result is ignored because the state is dropped in any case and the core will not be
      // edited again.
      static_cast<void>(
          d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, xcfg::TagsRequest(plan->Added)));
    }
    return failed("adrules", routed.error());
  }
  a.lr->state.store(std::make_shared<const xcfg::LiveState>(plan->Next));
  {
    StateLock lock(core_.mu_);
    // The configuration, its DNS and its game list are stored together, so the watch does not
    // compare values from two different builds.
    a.idle = idle;
    a.g->idle = idle;
    a.g->sysDNS = dns;
    // The mode's watch compares the lists with those the lowered core carries, not with those it started with.
    a.g->games = a.games;
  }
  if (!plan->RemoveOutbounds.empty()) {
    if (auto removed = d.Live->RemoveOutbounds(ctx.WithTimeout(t.LiveTimeout), a.lr->ep, plan->RemoveOutbounds);
        !removed) {
      // The core already runs the idle routing here, yet the answer is false: with leftovers in
      // it, it is not handed on.
      return failed("rmo", removed.error());
    }
  }
  base::LogInfo("ядро опущено в простой", {{"added", static_cast<int64_t>(plan->Added.size())},
                                           {"removed", static_cast<int64_t>(plan->Removed.size())}});
  return true;
}

// Returns an idle configuration together with the DNS it was built for. When a new one cannot be
// built, the earlier pair comes back and the adoption is left unchanged.
std::pair<std::string, std::string> GamesOnly::freshIdle(Adoption& a, std::optional<std::string> dns) {
  const Deps& d = core_.d_;
  CachedProfile prof;
  LiveKey lists;
  std::string stored;
  std::string games;
  {
    StateLock lock(core_.mu_);
    prof = a.g->idleProf;
    lists = core_.sessions_->coreKeyLocked(lock, *a.g->ss);
    stored = a.g->sysDNS;
    games = gamesLocked(lock);
  }
  // A DNS given by the caller is taken as it is, even when empty; otherwise the system's current
  // one is read, after the lock is released.
  const std::string want = dns ? *dns : idleSystemDNS();
  // Where no fresh one is built, the idle configuration held before goes back with the game list it was built with
  // (in `games` of the adoption), so that the mode's watch builds the core again for a list edited since.
  if (prof.Config.text().empty() || !d.Live) return {a.idle, stored};
  xcfg::Options o = a.lr->opts;
  // PrepareIdle sets the same two options, so what it tried out there is of the same kind as what
  // is built here.
  o.GamesOnly = false;
  o.DNSHijack = true;
  o.BypassProcesses = lists.Bypass();
  o.GameProcesses = lists.Games();
  o.GameRoute = lists.route;
  auto idle = buildIdle(prof.Config.text(), ownIPv6(), want, o);
  if (!idle) return {a.idle, stored};
  auto injected = d.Live->Inject(*idle, a.lr->ep, a.lr->healthPort);
  if (!injected) return {a.idle, stored};
  // Replaced only once the new configuration is complete, so `games` keeps matching the
  // configuration that goes back.
  a.games = std::move(games);
  return {std::move(injected->config), want};
}

// A rehearsal while the session runs: it builds the idle configuration and plans the change to it
// but sends no command. Only when both succeed is `idleOK` set, without which HandBack refuses.
// The early returns leave the session to end with a restart.
void GamesOnly::PrepareIdle(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r,
                            const CachedProfile& target) {
  const Deps& d = core_.d_;
  if (!gamesLive_.load() || !liveCapable() || !r->live || !AdoptEligible(target)) return;
  if (breaker_.Blocked(core_.clock_.Now())) return;
  if (core_.WithLock([&](const StateLock& lock) { return core_.settings_->Locked(lock).killSwitch; })) return;
  // A list edit or a switch may be changing what the core was built from: the idle configuration starts from a copy.
  auto [o, host] = r->live->Built();
  o.GamesOnly = false;
  o.DNSHijack = true;
  const std::string dns = idleSystemDNS();
  auto idle = buildIdle(host, ownIPv6(), dns, o);
  if (!idle) {
    base::LogInfo("переход на ходу: простой для этого ядра не собран — «Отключить» с перезапуском",
                  {{"why", LiveWhy(idle.error())}});
    return;
  }
  auto injected = d.Live->Inject(*idle, r->live->ep, r->live->healthPort);
  auto state = r->live->state.load();
  if (!injected || !state) return;
  // The plan is made only to see whether one exists and is then dropped; lowerToIdle makes its own
  // from the state at that time.
  if (auto plan = xcfg::PlanLive(injected->config, *state); !plan) {
    base::LogInfo("переход на ходу: ядро в простой на ходу не опускается — «Отключить» с перезапуском",
                  {{"why", LiveWhy(plan.error())}});
    return;
  }
  std::string games;
  // Joins the names as splitLines takes them apart: a and b give "a\nb" with no line break at the
  // end, so the text can be compared with the mode's list.
  for (const auto& p : o.GameProcesses) games += (games.empty() ? "" : "\n") + p;
  StateLock lock(core_.mu_);
  r->idleCfg = std::move(injected->config);
  r->idleGames = std::move(games);
  r->idleDNS = dns;
  s->idleOK = true;
}

// True means that the core belongs to a new games-only run and the session must not stop it. On
// false the session still has it in `cur`, even if it has been lowered by then.
bool GamesOnly::HandBack(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  bool possible;
  std::string idle, idleGames, idleDNS;
  {
    StateLock lock(core_.mu_);
    // The session must be the current one or the last, its idle configuration prepared and the
    // mode wanted, with no other games-only run in place. The kill switch or a blocked breaker
    // rules the hand-over out.
    possible = (core_.sess_ == s || !core_.sess_) && s->idleOK && !r->idleCfg.empty() && r->live && r->proc && r->awg &&
               gamesLive_.load() && wantCoreLocked(lock) && !core_.settings_->Locked(lock).killSwitch && !gonly_ &&
               !breaker_.Blocked(core_.clock_.Now()) && !core_.ctx_.Ended();
    idle = r->idleCfg;
    idleGames = r->idleGames;
    idleDNS = r->idleDNS;
  }
  if (!possible || r->proc->Done().Fired()) return false;

  auto g = std::make_shared<GonlyRun>();
  // The new session hangs on the service's context, not on the ending session's, so it outlives
  // that one.
  g->ss = std::make_shared<Session>(core_.ctx_, "games-only", std::string(ipc::mode::kTun));
  g->state = "starting";
  g->live = r->live;
  g->idle = idle;
  g->idleProf = r->prof;
  // This makes coreStep attach to the running core instead of starting another.
  g->pre = r;
  g->returning = s;
  g->v6block = !ownIPv6();
  // The prepared configuration's DNS, which a fresh one replaces: the mode's watch sees a change made since.
  g->sysDNS = idleDNS;
  Adoption a{g, r, r->live, idle, r->prof, idleGames};
  // The new run is not published yet, so a failure only needs its context cancelled.
  if (!lowerToIdle(a)) {
    g->ss->ctx.Cancel();
    // A service that is shutting down aborts the commands itself, which does not count as a
    // failure.
    if (!core_.ctx_.Ended()) breaker_.Fail(core_.clock_.Now());
    return false;
  }
  // The channel moves before the core does. If it cannot, the session keeps both.
  if (!core_.games().Adopt(s, g->ss)) {
    g->ss->ctx.Cancel();
    return false;
  }
  bool taken = false;
  {
    StateLock lock(core_.mu_);
    // The live edits ran without the lock, so another games-only run or session may have come in;
    // the conditions are tested again at the moment of the transfer.
    if (!gonly_ && (core_.sess_ == s || !core_.sess_) && !core_.ctx_.Ended()) {
      gonly_ = g;
      g->ss->cur = r;
      s->cur = nullptr;
      r->applied = core_.sessions_->coreKeyLocked(lock, *g->ss);
      r->lastRx = r->lastTx = 0;
      taken = true;
    }
  }
  if (!taken) {
    // The channel goes back to the session, which keeps the core.
    core_.games().Adopt(g->ss, s);
    g->ss->ctx.Cancel();
    return false;
  }
  base::LogInfo("ядро сеанса опущено в простой и отдано режиму «только игры»");
  // Started only after `gonly_` and `cur` are set, so the run finds itself registered and its core
  // in place.
  startRun(g);
  return true;
}

// Takes the place of the start in coreStep: no ports, no adapter wait and no internet check,
// because the core and its adapter are already up from the session.
GamesOnly::CoreEnd GamesOnly::attach(const std::shared_ptr<GonlyRun>& g, const std::shared_ptr<Run>& r) {
  std::string list;
  {
    StateLock lock(core_.mu_);
    g->ss->cur = r;
    g->ranCore = true;
    // The list the lowered core carries, which a list edited since differs from.
    list = g->games;
  }
  v6(g, true);
  setState(g, "on", std::nullopt, true);
  StartCompat();
  base::LogInfo("режим «только игры»: включён на ядре, переданном сеансом");
  // The time lived is counted from the hand-over, not from the core's original start.
  return watch(g, r->proc, list, core_.clock_.Now());
}

}  // namespace app
