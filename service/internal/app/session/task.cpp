// The session task: a subscription first, then rounds of candidates, each round planned afresh, with back-off
// between failed rounds, until the session is cancelled or gives up with an error.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/stack.hpp"
#include "core/reach/reach.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/sublink.hpp"
#include "service/internal/app/events.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

enum PlanOutcome : int { kStop = 0, kAgain = 1, kFailed = 2 };

ipc::ErrorInfo wiFiLogin() {
  return {"offline", "Сеть Wi-Fi просит войти на своей странице — нажмите «Войти в сеть Wi-Fi».",
          "Сеть Wi-Fi просит войти"};
}
ipc::ErrorInfo noInternet() {
  return {"offline", "Нет интернета: без VPN не открывается ни один сайт. Проверьте Wi-Fi или кабель."};
}

bool isFault(const std::optional<ipc::ErrorInfo>& e) {
  if (!e || e->code != "xray_failed") return false;
  return e->title.empty() || e->title == "Настройки сервера не подошли" ||
         e->title == "Ядро VPN неожиданно остановилось";
}

}  // namespace

void Sessions::runSession(const std::shared_ptr<Session>& s) {
  bool faulted = false;
  try {
    [&] {
      ApplyKillSwitch();
      auto ensured = ensureProfiles(s);
      if (s->Ended()) return;
      if (ensured) {
        endSession(s, *ensured);
        return;
      }
      startPreping(s);
      Backoff backoff{core_.timing().BackoffMin, core_.timing().BackoffMax};
      std::optional<ipc::ErrorInfo> roundErr = s->retryErr;
      while (!s->Ended()) {
        if (s->portalReq.load()) {
          if (!portalWindow(s)) return;
          backoff.wait = {};
          roundErr.reset();
          continue;
        }
        SessionPlan plan = makePlan(s);
        if (plan.error) {
          endSession(s, *plan.error);
          return;
        }
        int outcome = runPlan(s, backoff, roundErr, plan);
        if (outcome == kStop) return;
        if (outcome == kAgain) continue;
        ++s->rounds;
        if (auto account = accountProblem(); account && !plan.OnlyOwn()) {
          endSession(s, *account);
          return;
        }
        if (afterRoundFailed(s, roundErr, plan)) continue;
        // The check waited for may have ended with the session: nothing of the failed round is shown then.
        if (s->Ended()) return;
        s->faultRounds = isFault(roundErr) ? s->faultRounds + 1 : 0;
        bool force = s->faultRounds >= (s->boot ? 2 : 1);
        auto offer = autoOffer(s, force, roundErr, plan);
        setConn(s, [&](ConnStatus& c) {
          c.state = std::string(s->ever ? ipc::state::kReconnecting : ipc::state::kError);
          c.error = roundErr;
          c.autoOffer = offer;
        });
        base::Duration wait = backoff.Step();
        if (s->netRetry && s->rounds <= 3) wait = std::min<base::Duration>(wait, core_.timing().NetRetryMax);
        if (!pauseNoTunnel(s, wait)) return;
      }
    }();
  } catch (const std::exception& e) {
    base::LogError("сбой сеанса", {{"panic", e.what()}, {"stack", base::CurrentStack()}});
    faulted = true;
  } catch (...) {
    base::LogError("сбой сеанса", {{"panic", "неизвестное исключение"}, {"stack", base::CurrentStack()}});
    faulted = true;
  }
  // Connect, disconnect and the stop wait for done: it fires whatever the clean-up does.
  struct FireAtEnd {
    base::Signal& done;
    ~FireAtEnd() { done.Fire(); }
  } fire{s->done};
  finishSession(s, faulted);
}

void Sessions::finishSession(const std::shared_ptr<Session>& s, bool faulted) {
  s->lowerOnStop.store(!faulted);
  try {
    stopRun(s);
    core_.games().Stop(s);
  } catch (const std::exception& e) {
    base::LogError("сбой остановки ядра", {{"panic", e.what()}, {"stack", base::CurrentStack()}});
    faulted = true;
  } catch (...) {
    base::LogError("сбой остановки ядра", {{"panic", "неизвестное исключение"}, {"stack", base::CurrentStack()}});
    faulted = true;
  }
  if (faulted) {
    s->ctx.Cancel();
    endSession(s, InternalError());
  }
}

int Sessions::runPlan(const std::shared_ptr<Session>& s, Backoff& backoff, std::optional<ipc::ErrorInfo>& roundErr,
                      SessionPlan plan) {
  const Timing& t = core_.timing();
  const bool tun = s->mode == ipc::mode::kTun;
  const bool detect = plan.route == "normal" && !plan.OnlyOwn();
  bool usePing = plan.candidates.size() > 1;
  // At most one reachability check is started per call; a network that lets through only home-country sites
  // turns the session to the mobile route as soon as the check says so.
  ReachRef check;
  if (detect && s->boot) check = startReach(tun, false);
  auto turnMobile = [&] {
    if (!detect) return false;
    if (!check && s->pinged.Fired() && allPingDead(plan.candidates)) check = startReach(tun, false);
    // A verdict of the network before the last change says nothing of this one.
    if (reachDone(check) != reach::verdict::kRestricted || !reachCurrent(check) || !canGoMobile(s)) return false;
    goMobile(s);
    return true;
  };
  // A start is abandoned for the captive-portal window and for the mobile route.
  auto abandon = [&] { return s->portalReq.load() != nullptr || turnMobile(); };

  for (size_t i = 0; i < plan.candidates.size(); ++i) {
    CachedProfile cand = plan.candidates[i];
    if (usePing && s->pinged.Fired() && allPingDead(plan.candidates)) usePing = false;
    if (s->Ended()) return kStop;
    touchMark(s, false);
    if (s->portalReq.load()) return kAgain;
    if (s->replan.exchange(false) && planChanged(s, plan, cand)) return kAgain;
    if (s->portalReq.load() || turnMobile()) return kAgain;

    std::string route = "normal", reason;
    if (cand.Mobile()) {
      route = "mobile";
      reason = plan.reason.empty() ? "manual" : plan.reason;
    }
    if (usePing && s->pinged.Fired()) {
      auto pings = pingSnapshot();
      if (auto it = pings.find(cand.ID); it != pings.end() && it->second.verdict == "tcp") {
        roundErr = ipc::ErrorInfo{"xray_failed", "Сервер не отвечает из вашей сети."};
        base::LogInfo("сервер не отвечает напрямую — пропускаем", {{"profile", cand.String()}});
        continue;
      }
    }
    setConn(s, [&](ConnStatus& c) {
      c.state = std::string(s->ever ? ipc::state::kReconnecting : ipc::state::kConnecting);
      c.profileId = cand.ID;
      c.profileName = cand.Name;
      c.error = roundErr;
      c.route = route;
      c.routeReason = reason;
      if (route != "normal") c.autoOffer.reset();
    });

    base::Duration ready = t.ReadyTimeout;
    if (!plan.single) {
      ready = cand.Balancer ? t.ReadyAltBalancer : t.ReadyAlt;
      for (int r = 0; r < s->rounds && ready < t.ReadyTimeout; ++r) ready *= 2;
      ready = std::min<base::Duration>(ready, t.ReadyTimeout);
    }

    StartResult started = startRun(s, ready, usePing ? &s->pinged : nullptr, abandon, cand);
    if (s->Ended()) return kStop;
    if (started.outcome == StartOutcome::kAbandon) {
      stopRun(s);
      return kAgain;
    }
    if (started.err) {
      stopRun(s);
      if (plan.OnlyOwn()) started.err = core_.ownProxy().Failure(s, *started.err);
      setConn(s, [](ConnStatus& c) { c.restartFor.clear(); });
      roundErr = started.err;
      base::LogWarn("подключение не удалось",
                    {{"profile", cand.String()}, {"code", started.err->code}, {"reason", started.err->message}});
      if (started.outcome == StartOutcome::kMissing)
        return hardFailureWait(s, *started.err, false, plan) ? kAgain : kStop;
      if (started.outcome == StartOutcome::kRejected) {
        if (plan.single) return hardFailureWait(s, *started.err, true, plan) ? kAgain : kStop;
        s->broken[cand.ID] = true;
        s->brokenErr = started.err;
      } else if (route == "normal" && !check) {
        check = startReach(tun, false);
      }
      continue;
    }

    roundErr.reset();
    onConnected(s, route, reason, cand);
    auto connectedAt = core_.clock_.Now();
    WatchEnd end;
    for (;;) {
      end = watch(s, route, reason, plan, cand);
      if (!end.switchReq || s->Ended()) break;
      std::shared_ptr<const SwitchReq> req;
      {
        StateLock lock(core_.mu_);
        req = s->switchReq;
      }
      CachedProfile target;
      if (req && liveSwitch(s, req, target)) {
        plan = SessionPlan{{target}, "", "", true, {}};
        route = target.Mobile() ? "mobile" : "normal";
        reason = target.Mobile() ? "manual" : "";
        plan.route = route;
        plan.reason = reason;
        cand = target;
        connectedAt = core_.clock_.Now();
      }
    }

    s->connected.store(false);
    std::string ranID;
    {
      StateLock lock(core_.mu_);
      ranID = s->cur ? s->cur->prof.ID : cand.ID;
    }
    stopRun(s);
    if (s->Ended()) return kStop;
    base::LogInfo("переподключение", {{"reason", end.reason}});
    std::string why;
    {
      StateLock lock(core_.mu_);
      why = s->restartWhy;
      s->restartWhy.clear();
      core_.eventJournal().NoteRunEndLocked(lock, end.reason, end.restart || end.replan);
      s->prefer = ranID;
      if (auto req = std::move(s->switchReq)) {
        s->switchReq = nullptr;
        s->profileID = s->want = s->prefer = req->id;
        s->wantProf.reset();
      }
    }
    setConn(s, [&](ConnStatus& c) {
      c.state = std::string(ipc::state::kReconnecting);
      c.since = 0;
      c.switching.reset();
      if (end.restart) c.restartFor = why;
    });
    ApplyKillSwitch();
    s->netRetry = end.network;
    if (end.restart) {
      s->reloadNow.store(false);
      s->pending.store(0);
      s->urgent.store(false);
      return kAgain;
    }
    if (end.replan) return kAgain;
    if (core_.clock_.Now() - connectedAt < t.StableAfter) {
      if (end.resume) return kAgain;
      base::Duration wait = backoff.Step();
      bool going = wait <= t.BackoffMin ? pause(s, wait) : pauseNoTunnel(s, wait);
      if (!going) return kStop;
    } else {
      backoff.wait = {};
    }
    return kAgain;
  }
  return kFailed;
}

bool Sessions::hardFailureWait(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err, bool rejected,
                               const SessionPlan& plan) {
  auto offer = autoOffer(s, rejected, err, plan);
  setConn(s, [&](ConnStatus& c) {
    c.state = std::string(ipc::state::kError);
    c.error = err;
    c.autoOffer = offer;
  });
  setWaiting(s, true);
  bool going = true;
  for (;;) {
    auto kick = s->kicks.Pop(s->ctx);
    if (!kick) {
      going = false;
      break;
    }
    // The request, not its kick: a restart queued first takes the kick's place in the queue of one.
    if (s->portalReq.load() != nullptr) break;
    if (rejected && *kick == KickReason::kRestart) break;
  }
  setWaiting(s, false);
  return going;
}

// The causes outside the VPN are found by a reachability check past the tunnel; without a verdict the round's own
// error stands. True plans again at once.
bool Sessions::afterRoundFailed(const std::shared_ptr<Session>& s, std::optional<ipc::ErrorInfo>& roundErr,
                                const SessionPlan& plan) {
  const bool tun = s->mode == ipc::mode::kTun;
  if (plan.OnlyOwn()) return ownRoundFailed(s, roundErr);
  const bool mobile = plan.route == "mobile";
  if (!mobile && s->backFromMobile) {
    if (canGoMobile(s)) {
      goMobile(s);
      return true;
    }
    s->backFromMobile = false;
  }
  auto check = startReach(tun, false);
  std::string verdict = awaitReach(s->ctx, check);
  if (!verdict.empty() && !reachCurrent(check)) {
    base::LogInfo("проверка мимо туннеля — по прошлой сети, итог круга не берём");
    verdict.clear();
  }
  if (verdict.empty()) return false;
  if (reachPortal(check)) {
    setPortalDetected(true);
    roundErr = wiFiLogin();
    return false;
  }
  if (verdict == reach::verdict::kRestricted) {
    if (!mobile && canGoMobile(s)) {
      goMobile(s);
      return true;
    }
    if (mobile) return false;
    CacheRef cache;
    {
      StateLock lock(core_.mu_);
      cache = core_.cache_->Current(lock);
    }
    const bool hasMobile = cache && !mobileCands(*cache).empty();
    roundErr = ipc::ErrorInfo{
        "restricted",
        hasMobile ? "Мобильная сеть пропускает только российские сайты — включите «Мобильный интернет» в настройках."
                  : "Мобильная сеть пропускает только российские сайты — подключите Мобильный интернет."};
    return false;
  }
  if (verdict == reach::verdict::kOffline) {
    roundErr = noInternet();
    return false;
  }
  if (verdict != reach::verdict::kOpen && verdict != reach::verdict::kServers) return false;
  if (mobile && plan.reason == "auto") {
    s->forceMobile = false;
    base::LogInfo("зарубежное открывается напрямую — обратно на обычные серверы");
    return true;
  }
  if (core_.links().RelinkAfterFail(s->ctx, mobile)) {
    base::LogInfo("ссылку подписки пересоздали — подключаемся по новой подписке");
    return true;
  }
  bool revoked = false;
  {
    StateLock lock(core_.mu_);
    revoked = core_.login().TokenRevoked(lock);
  }
  if (revoked) {
    roundErr = ipc::ErrorInfo{"xray_failed",
                              "Серверы не подключаются, а вход в приложение больше не действует — возможно, ссылку "
                              "подписки пересоздали. Войдите заново через личный кабинет на сайте или бота.",
                              "Нужно войти заново"};
  }
  return false;
}

bool Sessions::ownRoundFailed(const std::shared_ptr<Session>& s, std::optional<ipc::ErrorInfo>& roundErr) {
  auto check = startReach(s->mode == ipc::mode::kTun, false);
  std::string verdict = awaitReach(s->ctx, check);
  if (verdict.empty() || !reachCurrent(check)) return false;
  if (reachPortal(check)) {
    setPortalDetected(true);
    roundErr = wiFiLogin();
    return false;
  }
  static constexpr std::array<std::string_view, 4> kNoNet = {"Прокси не отвечает", "Не нашли адрес прокси",
                                                             "Не удалось проверить прокси", "Прокси долго не отвечает"};
  if (verdict == reach::verdict::kOffline && roundErr && roundErr->code == "proxy_failed" &&
      std::find(kNoNet.begin(), kNoNet.end(), roundErr->title) != kNoNet.end()) {
    roundErr = noInternet();
  }
  return false;
}

std::optional<ipc::SwitchInfo> Sessions::autoOffer(const std::shared_ptr<Session>& s, bool force,
                                                   const std::optional<ipc::ErrorInfo>& roundErr,
                                                   const SessionPlan& plan) {
  if (!force || plan.candidates.size() != 1 || !plan.single || plan.route != "normal") return std::nullopt;
  const CachedProfile& c = plan.candidates[0];
  if (c.ID == "own" || c.Balancer || c.Kind == "auto") return std::nullopt;
  std::string want;
  {
    StateLock lock(core_.mu_);
    want = s->want;
  }
  if (want == "auto" || want == "own" || !isFault(roundErr)) return std::nullopt;
  return ipc::SwitchInfo{c.ID, c.Name};
}

std::optional<ipc::ErrorInfo> Sessions::accountProblem() {
  static constexpr std::array<std::string_view, 4> kAccount = {"expired", "no_device_slot", "no_subscription",
                                                               "traffic_limit"};
  StateLock lock(core_.mu_);
  const auto& e = core_.accountErr_;
  if (e && std::find(kAccount.begin(), kAccount.end(), e->code) != kAccount.end()) return e;
  return std::nullopt;
}

}  // namespace app
