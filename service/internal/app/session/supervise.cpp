// Readiness and supervision of a run: when a started core carries data, what follows once it does, and the watch of
// a connected run until it must end; with the tunnel adapter's tracking and the session task's pauses.
#include <algorithm>

#include "base/log.hpp"
#include "core/health/health.hpp"
#include "core/reach/reach.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/tunname.hpp"
#include "service/internal/app/settings.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxInFlight = 6;
constexpr size_t kResultRoom = 7;
constexpr auto kAdapterPoll = 100ms;
constexpr auto kAdapterTrack = 300ms;
constexpr auto kSampleTimeout = 1s;
constexpr auto kStable = 120s;  // of passed checks before the mark counts the connection as healthy

bool passed(const health::Result& r) { return r.Verdict == "ok" || r.Verdict == "slow"; }

struct Attempt {
  health::Result res;
  bool longProbe = false;
};

// Cancels a context when the scope ends, which ends whatever still runs under it.
struct CancelOnExit {
  base::Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

health::Result Sessions::probe(const base::Context& ctx, const std::string& addr, base::Duration timeout, int depth) {
  const Deps& d = core_.deps();
  try {
    if (!d.Probe) return health::Result{.Verdict = "error", .Detail = "сбой проверки"};
    return d.Probe(ctx, addr, timeout, depth);
  } catch (const std::exception& e) {
    base::LogError("сбой проверки туннеля", {{"panic", e.what()}});
  } catch (...) {
    base::LogError("сбой проверки туннеля", {{"panic", "неизвестное исключение"}});
  }
  return health::Result{.Verdict = "error", .Detail = "сбой проверки"};
}

StartResult Sessions::waitReady(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r,
                                base::Duration readyTimeout, const base::Signal* pinged,
                                const std::function<bool()>& abandon, const CachedProfile& cand) {
  const Timing& t = core_.timing();
  base::Clock& clock = core_.clock_;
  CancelOnExit scope{s->ctx.WithCancel()};
  const base::Context& ctx = scope.ctx;
  base::Queue<Attempt> results(kResultRoom);
  int inFlight = 0;
  bool longInFlight = false;
  base::Duration longTimeout = std::min<base::Duration>(2 * t.ReadyProbeTimeout, t.ReadyProbeMax);
  auto deadline = clock.Now() + readyTimeout;
  const auto cap = deadline + t.ReadyStartMax;
  auto deadlineTimer = std::make_unique<base::Timer>(clock, deadline);
  auto pollTimer = std::make_unique<base::Timer>(clock, base::Duration::zero());
  const base::Signal never;
  bool pingSeen = pinged == nullptr;
  std::optional<health::Result> lastFail;
  auto abandonNow = [&] { return abandon && abandon(); };

  enum class Ev { kEnd, kResult, kPoll, kPinged, kDeadline, kExit };
  for (;;) {
    std::optional<Attempt> got;
    Ev ev = base::Select(base::On(s->ctx.Done(), [] { return Ev::kEnd; }),
                         base::On(results,
                                  [&](std::optional<Attempt> a) {
                                    got = std::move(a);
                                    return Ev::kResult;
                                  }),
                         base::On(pollTimer->Fired(), [] { return Ev::kPoll; }),
                         base::On(pingSeen ? never : *pinged, [] { return Ev::kPinged; }),
                         base::On(deadlineTimer->Fired(), [] { return Ev::kDeadline; }),
                         base::On(r->proc->Done(), [] { return Ev::kExit; }));
    switch (ev) {
      case Ev::kEnd: return {InternalError(), StartOutcome::kNext};
      case Ev::kPoll: {
        if (abandonNow()) return {InternalError(), StartOutcome::kAbandon};
        if (inFlight < kMaxInFlight) {
          ++inFlight;
          bool isLong = !longInFlight;
          longInFlight = longInFlight || isLong;
          base::Duration timeout = isLong ? longTimeout : base::Duration(t.ReadyProbeTimeout);
          core_.goSafe("ready-probe", [this, ctx, addr = r->healthAddr, timeout, results, isLong] {
            health::Result res = probe(ctx, addr, timeout, 3);
            if (!ctx.Ended()) results.TryPush(Attempt{std::move(res), isLong});
          });
        }
        pollTimer = std::make_unique<base::Timer>(clock, t.ReadyRetry);
        break;
      }
      case Ev::kResult: {
        if (!got) break;
        --inFlight;
        if (got->longProbe) longInFlight = false;
        const health::Result& res = got->res;
        if (passed(res)) return {std::nullopt, StartOutcome::kNext};
        if (res.Local || res.Verdict == "error") {
          auto next = std::min(clock.Now() + readyTimeout, cap);
          if (next > deadline) {
            deadline = next;
            deadlineTimer = std::make_unique<base::Timer>(clock, deadline);
          }
          if (inFlight == 0) pollTimer = std::make_unique<base::Timer>(clock, t.ReadyPoll);
        } else {
          lastFail = res;
          if (got->longProbe) longTimeout = std::min<base::Duration>(longTimeout * 2, t.ReadyProbeMax);
          if (inFlight == 0) {
            pollTimer = std::make_unique<base::Timer>(clock, std::min<base::Duration>(2 * t.ReadyPoll, t.ReadyRetry));
          }
        }
        break;
      }
      case Ev::kPinged: {
        pingSeen = true;
        auto pings = pingSnapshot();
        if (auto it = pings.find(cand.ID);
            it != pings.end() && it->second.verdict == "tcp" && !allPingDead(normalProfiles(), pings)) {
          return {ipc::ErrorInfo{"xray_failed", "Сервер не отвечает из вашей сети."}, StartOutcome::kNext};
        }
        if (abandonNow()) return {InternalError(), StartOutcome::kAbandon};
        break;
      }
      case Ev::kDeadline: {
        std::string message =
            lastFail ? "Сервер не отвечает: " + lastFail->Detail : "Сервер не отвечает: данные не идут.";
        return {ipc::ErrorInfo{"xray_failed", message}, StartOutcome::kNext};
      }
      case Ev::kExit: {
        auto reading = exitError(r->proc->Tail(20), core_.deps().OS, s->mode == ipc::mode::kTun);
        logExit(base::Level::Warn, "ядро остановилось при запуске", *r->proc);
        return {reading.err, reading.outcome};
      }
    }
  }
}

void Sessions::onConnected(const std::shared_ptr<Session>& s, const std::string& route, const std::string& reason,
                           const CachedProfile& cand) {
  const Deps& d = core_.deps();
  const Timing& t = core_.timing();
  s->ever = true;
  s->rounds = 0;
  s->netRetry = false;
  std::shared_ptr<Run> r;
  {
    StateLock lock(core_.mu_);
    r = s->cur;
  }
  s->connected.store(true);
  // The system's traffic now takes the tunnel's routes, which the network watcher does not report: a connection that
  // the HTTP clients keep was made past them.
  if (s->mode == ipc::mode::kTun && d.DropIdle) d.DropIdle();
  core_.diagnostics().lite().noteVPNConnected();  // a revocation of the VPN by the system is over
  if (s->mode == ipc::mode::kTun && d.TunLUID && r) {
    if (!findTun(s, r, t.TunWait)) {
      base::LogWarn("адаптер туннеля пока не найден — ищем в фоне", {{"name", kTunAdapter}});
    }
    core_.goSafe("track-tun", [this, s, r] { trackTun(s, r); });
  }
  ApplyKillSwitch();
  declinePortal(s);
  setPortalDetected(false);
  while (s->kicks.TryPop()) {
  }
  const int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(core_.clock_.WallNow().time_since_epoch()).count();
  // The server is remembered before the status shows it connected. The mark to come back after a renewal goes with
  // the same hold of the lock that shows the session connected: a session that ends for the subscription right after
  // it sets a new mark that this one must not take away.
  bool keepOwnLast = false, markCleared = false;
  {
    StateLock lock(core_.mu_);
    keepOwnLast = s->profileID == "auto" && core_.settings_->Locked(lock).lastProfileId == "own";
  }
  if (!(route == "mobile" && reason == "auto") && !keepOwnLast) core_.setLastProfile(cand.ID);
  {
    StateLock lock(core_.mu_);
    if (showsLocked(lock, s)) {
      ConnStatus& c = core_.conn_;
      c.state = std::string(ipc::state::kConnected);
      c.mode = s->mode;
      c.profileId = cand.ID;
      c.profileName = cand.Name;
      c.since = since;
      c.error.reset();
      c.route = route;
      c.routeReason = reason;
      c.restartFor.clear();
      c.autoOffer.reset();
      // A normal server reached through this network: the marks of a restricted network or of unreachable servers,
      // which only a check sets, no longer hold.
      if (route == "normal") core_.restricted_ = core_.serversBlocked_ = false;
      markCleared = core_.expiry().ClearReconnectLocked(lock);
      core_.publishStatusLocked(lock);
    }
  }
  if (markCleared) core_.expiry().ReconnectCleared("VPN подключён");
  if (route == "normal" && s->backFromMobile) {
    s->backFromMobile = false;
    s->mobileEvery.store(t.MobileCheckEvery);
  }
  base::LogInfo("подключено", {{"profile", cand.String()},
                               {"mode", s->mode},
                               {"route", route},
                               {"games", r && !r->games.empty() ? r->games : std::string("off")},
                               {"gamesBridge", r && r->awg}});
  core_.games().ViaTunnel(s);
  syncRun(s, false);
  if (r && !r->metricsAddr.empty() && d.Stats) {
    core_.goSafe("stats", [this, s, r] { statsLoop(s, r); });
  }
  SyncLists();
}

Sessions::WatchEnd Sessions::watch(const std::shared_ptr<Session>& s, const std::string& route,
                                   const std::string& reason, const SessionPlan& plan, const CachedProfile& cand) {
  const Timing& t = core_.timing();
  base::Clock& clock = core_.clock_;
  std::shared_ptr<Run> r;
  {
    StateLock lock(core_.mu_);
    r = s->cur;
  }
  if (!r) return {"нет ядра"};
  const int firstDepth = route == "mobile" || s->profileID == "own" ? 1 : 0;
  auto freezeRef = clock.Now();
  auto lastFail = clock.Now();
  int fails = 0;
  std::optional<int64_t> baseline;
  bool first = true;
  auto check = std::make_unique<base::Timer>(clock, t.FirstCheck);
  const bool tun = s->mode == ipc::mode::kTun;
  const bool autoMobile = route == "mobile" && reason == "auto";
  // On the automatic mobile route the direct network is looked at again now and then: once sites abroad open
  // without the VPN, the session goes back to the normal servers.
  std::unique_ptr<base::Timer> mobileTimer;
  if (autoMobile) mobileTimer = std::make_unique<base::Timer>(clock, s->mobileEvery.load());
  base::Signal never;
  auto backFromMobile = [&]() -> std::optional<WatchEnd> {
    auto check = startReach(tun, true);
    std::string verdict = awaitReach(s->ctx, check);
    if (verdict != reach::verdict::kOpen && verdict != reach::verdict::kServers) return std::nullopt;
    if (!reachCurrent(check)) return std::nullopt;  // the network changed meanwhile: its next look decides
    s->forceMobile = false;
    s->backFromMobile = true;
    return WatchEnd{.reason = "зарубежное открывается напрямую — обратно на обычный сервер", .replan = true};
  };

  enum class Ev { kEnd, kCheck, kKick, kExit, kMobile };
  for (;;) {
    declinePortal(s);
    if (auto why = core_.connLogs().Sync(r->connLog, s->pending)) return {.reason = *why, .restart = true};
    if (s->restartNow.load()) return {.reason = "перезапуск ради правки", .restart = true};
    if (s->reloadNow.load()) return {.reason = "обновился конфиг сервера", .restart = true};
    bool switching = false;
    {
      StateLock lock(core_.mu_);
      switching = s->switchReq != nullptr;
    }
    if (switching) return {.reason = "смена сервера", .switchReq = true};
    if (s->replan.exchange(false) && planChanged(s, plan, cand)) {
      return {.reason = "сменился режим «Мобильного интернета»", .replan = true};
    }
    std::optional<KickReason> kick;
    Ev ev = base::Select(base::On(s->ctx.Done(), [] { return Ev::kEnd; }),
                         base::On(check->Fired(), [] { return Ev::kCheck; }),
                         base::On(s->kicks,
                                  [&](std::optional<KickReason> k) {
                                    kick = k;
                                    return Ev::kKick;
                                  }),
                         base::On(r->proc->Done(), [] { return Ev::kExit; }),
                         base::On(mobileTimer ? mobileTimer->Fired() : never, [] { return Ev::kMobile; }));
    switch (ev) {
      case Ev::kMobile:
        if (auto back = backFromMobile()) return *back;
        if (s->Ended()) return {"остановлено"};
        mobileTimer = std::make_unique<base::Timer>(clock, s->mobileEvery.load());
        break;
      case Ev::kEnd: return {"остановлено"};
      case Ev::kExit: logExit(base::Level::Warn, "ядро остановилось", *r->proc); return {"ядро остановилось"};
      case Ev::kKick:
        if (kick == KickReason::kResume) {
          forgetReach();
          return {.reason = "пробуждение после сна", .resume = true};
        }
        if (kick == KickReason::kNetwork) {
          forgetReach();
          if (!networkProbeOK(s, r)) return {.reason = "сменилась сеть", .resume = true, .network = true};
          touchMark(s, clock.Now() - lastFail >= kStable);
          check = std::make_unique<base::Timer>(clock, t.WatchInterval);
          if (autoMobile) {
            if (auto back = backFromMobile()) return *back;
          } else {
            static_cast<void>(startReach(tun, true));
          }
          freezeRef = clock.Now();
          fails = 0;
        }
        break;
      case Ev::kCheck: {
        int depth = 1;
        if (first) {
          depth = firstDepth;
        } else if (fails > 0) {
          depth = 0;
        } else if (clock.Now() - freezeRef >= t.FreezeCheckEvery) {
          depth = 2;
          freezeRef = clock.Now();
        }
        first = false;
        health::Result res = probe(s->ctx, r->healthAddr, t.ProbeTimeout, depth);
        if (passed(res)) {
          syncTun(s);
          touchMark(s, clock.Now() - lastFail >= kStable);
          fails = 0;
          if (int64_t since = s->pending.load(); since != 0) {
            auto sample = sampleBytes(s, r);
            auto waited = std::chrono::nanoseconds(clock.WallNow().time_since_epoch().count() - since);
            if ((sample && baseline && *sample - *baseline < t.IdleBytes) || waited >= t.ApplyMax) {
              return {.reason = "применяем обновлённый конфиг ядра", .restart = true};
            }
            if (sample) baseline = sample;
          }
          check = std::make_unique<base::Timer>(clock, t.WatchInterval);
          break;
        }
        if (s->Ended()) return {"остановлено"};
        ++fails;
        lastFail = clock.Now();
        touchMark(s, false);
        base::LogWarn("туннель не прошёл проверку", {{"fails", fails}, {"verdict", res.Verdict}});
        if (fails >= 2) return {"туннель не возит данные"};
        check = std::make_unique<base::Timer>(clock, t.ConfirmInterval);
        break;
      }
    }
  }
}

bool Sessions::networkProbeOK(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  const Timing& t = core_.timing();
  if (passed(probe(s->ctx, r->healthAddr, t.ProbeTimeout, 2))) return true;
  for (int64_t i = 0; i < t.NetRecheck; ++i) {
    base::Timer wait(core_.clock_, t.NetRecheckPause);
    bool going =
        base::Select(base::On(wait.Fired(), [] { return true; }), base::On(s->ctx.Done(), [] { return false; }),
                     base::On(r->proc->Done(), [] { return false; }));
    if (!going) return false;
    auto timeout = std::min<base::Duration>(t.NetRecheckProbe, t.ProbeTimeout);
    if (passed(probe(s->ctx, r->healthAddr, timeout, 3))) {
      base::LogInfo("после смены сети туннель отозвался при повторной проверке", {{"attempt", i + 2}});
      return true;
    }
  }
  return false;
}

std::optional<int64_t> Sessions::sampleBytes(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  const Deps& d = core_.deps();
  if (!d.Stats || r->metricsAddr.empty()) return std::nullopt;
  auto got = d.Stats(s->ctx.WithTimeout(kSampleTimeout), r->metricsAddr, r->skip);
  if (!got) return std::nullopt;
  return got->rx + got->tx;
}

void Sessions::syncRun(const std::shared_ptr<Session>& s, bool urgentArg) {
  bool found = false, same = false, own = false;
  std::string ownConfig, renamedTo;
  {
    StateLock lock(core_.mu_);
    CacheRef cache = core_.cache_->Current(lock);
    if (!s->cur || !cache || core_.sess_ != s) return;
    // The own proxy follows its own record and the server that lends it routes.
    if (s->cur->prof.ID == "own") {
      ownConfig = s->cur->prof.Config.text();
      own = true;
    }
  }
  if (own) {
    core_.ownProxy().SyncRun(s, ownConfig, urgentArg);
    return;
  }
  {
    StateLock lock(core_.mu_);
    CacheRef cache = core_.cache_->Current(lock);
    if (!s->cur || !cache || core_.sess_ != s) return;
    for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
      auto it =
          std::find_if(list->begin(), list->end(), [&](const CachedProfile& p) { return p.ID == s->cur->prof.ID; });
      if (it == list->end()) continue;
      found = true;
      same = it->Config.text() == s->cur->prof.Config.text();
      break;
    }
    // Renamed in the panel: the same server under a new id, which the run, the status and the settings take.
    if (!found) {
      if (auto renamed = RenamedProfile(cache.get(), s->cur->prof)) {
        const std::string old = s->cur->prof.ID;
        s->renames[old] = renamed->ID;
        s->cur->prof = *renamed;
        if (core_.conn_.profileId == old) {
          core_.conn_.profileId = renamed->ID;
          core_.conn_.profileName = renamed->Name;
          core_.publishStatusLocked(lock);
        }
        if (core_.settings_->Locked(lock).lastProfileId == old) renamedTo = renamed->ID;
        base::LogInfo("сервер переименован в панели — тот же сервер", {{"profile", renamed->ID}});
        found = same = true;
      }
    }
  }
  if (!renamedTo.empty()) core_.setLastProfile(renamedTo);
  if (!found) {
    base::LogInfo("сервера больше нет в подписке — переключаемся");
    s->reloadNow.store(true);
    s->Kick(KickReason::kRestart);
    return;
  }
  if (same) {
    s->pending.store(0);
    s->reloadNow.store(false);
    s->urgent.store(false);
    return;
  }
  if (urgentArg || s->urgent.load()) {
    base::LogInfo("срочное обновление конфига текущего сервера — перезапуск ядра");
    s->reloadNow.store(true);
  } else {
    int64_t zero = 0;
    if (s->pending.compare_exchange_strong(zero, core_.clock_.WallNow().time_since_epoch().count())) {
      base::LogInfo(
          "конфиг текущего сервера обновился — применим, когда соединений не будет (не позже чем через 30 мин)");
    }
  }
  s->Kick(KickReason::kRestart);
}

bool Sessions::findTun(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r, base::Duration wait) {
  const Deps& d = core_.deps();
  auto until = core_.clock_.Now() + wait;
  for (;;) {
    if (auto [luid, ok] = d.TunLUID(kTunAdapter); ok && luid != 0) {
      s->tunLUID.store(luid);
      return true;
    }
    auto left = until - core_.clock_.Now();
    if (left <= base::Duration::zero()) return false;
    base::Timer tick(core_.clock_, std::min<base::Duration>(kAdapterPoll, left));
    bool going = base::Select(base::On(tick.Fired(), [] { return true; }),
                              base::On(s->ctx.Done(), [] { return false; }), base::On(r->stop, [] { return false; }));
    if (!going) return false;
  }
}

void Sessions::trackTun(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  auto began = core_.clock_.Now();
  for (;;) {
    syncTun(s);
    if (s->tunLUID.load() != 0 && core_.clock_.Now() - began >= core_.timing().TunSettle) return;
    base::Timer tick(core_.clock_, kAdapterTrack);
    bool going = base::Select(base::On(tick.Fired(), [] { return true; }),
                              base::On(s->ctx.Done(), [] { return false; }), base::On(r->stop, [] { return false; }));
    if (!going) return;
  }
}

void Sessions::syncTun(const std::shared_ptr<Session>& s) {
  const Deps& d = core_.deps();
  if (s->mode != ipc::mode::kTun || !d.TunLUID) return;
  auto [luid, ok] = d.TunLUID(kTunAdapter);
  if (!ok || luid == 0) return;
  uint64_t was = s->tunLUID.exchange(luid);
  if (was == luid) return;
  base::LogInfo("адаптер туннеля найден — фильтры DNS обновлены", {{"was_known", was != 0}});
  ApplyKillSwitch();
}

bool Sessions::pause(const std::shared_ptr<Session>& s, base::Duration d) {
  base::Timer timer(core_.clock_, d);
  enum class Ev { kEnd, kDone, kAlive };
  for (;;) {
    // The mark stays alive through a long pause, so that a restore after a crash still finds it recent.
    base::Timer alive(core_.clock_, core_.timing().MarkAliveEvery);
    Ev ev = base::Select(base::On(s->ctx.Done(), [] { return Ev::kEnd; }),
                         base::On(timer.Fired(), [] { return Ev::kDone; }),
                         base::On(s->kicks, [](std::optional<KickReason>) { return Ev::kDone; }),
                         base::On(alive.Fired(), [] { return Ev::kAlive; }));
    if (ev == Ev::kEnd) return false;
    if (ev == Ev::kDone) return !s->Ended();
    touchMark(s, false);
  }
}

bool Sessions::pauseNoTunnel(const std::shared_ptr<Session>& s, base::Duration d) {
  // A stop under way applies the filters of its end itself.
  if (s->Ended()) return false;
  setWaiting(s, true);
  if (!pause(s, d)) return false;
  setWaiting(s, false);
  return true;
}

void Sessions::setWaiting(const std::shared_ptr<Session>& s, bool on) {
  if (s->waiting.exchange(on) != on) ApplyKillSwitch();
}

}  // namespace app
