// The captive-portal window: on the user's request the session stops its core, the filters open DNS, HTTP and
// HTTPS for a sign-in page, and the network is probed until it lets traffic through, the user is done, five minutes
// pass or the session ends; then the session connects again with the filters as they were.
#include "base/log.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// OpenPortal's two waits add up: 12 s for the session to take or answer the request, then 5 s more
// only if it took it, so a caller may be held for about 17 s.
constexpr auto kAnswerWait = 12s;
constexpr auto kTakenWait = 5s;

const char* const kVPNOff = "VPN выключен — войдите в сеть Wi-Fi в браузере как обычно.";
const char* const kConnected = "VPN уже подключён — интернет есть.";
const char* const kBusy = "Служба занята — нажмите ещё раз.";

// Whole seconds, rounded down: 1'999'999'999 gives 1. The deadline is kept in nanoseconds and
// handed to callers in seconds.
int64_t seconds(int64_t nanos) { return nanos / 1'000'000'000; }

}  // namespace

// Leaves a request in the session's single slot, wakes the session and waits for the answer that
// portalWindow, declinePortal or ClosePortal gives. On success the result is empty and `until`
// holds the deadline in wall-clock seconds; on an error `until` is left untouched.
std::optional<ipc::ErrorInfo> Sessions::OpenPortal(int64_t& until) {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
    if (!s) return ipc::ErrorInfo{"bad_params", kVPNOff};
    // A window that is already open is not restarted: a repeated call gets the same deadline.
    if (int64_t open = s->portalUntil.load(); open != 0) {
      until = seconds(open);
      return std::nullopt;
    }
    if (core_.conn_.state == ipc::state::kConnected) return ipc::ErrorInfo{"bad_params", kConnected};
  }
  auto mine = std::make_shared<PortalReq>();
  std::shared_ptr<PortalReq> none;
  std::shared_ptr<PortalReq> req = mine;
  // The slot holds one request at a time. When it is occupied, the exchange fails and puts the
  // present request into `none`, so callers who ask together share one answer.
  if (!s->portalReq.compare_exchange_strong(none, mine)) {
    req = none;  // another caller's request: wait for its answer
    if (!req) {
      if (int64_t open = s->portalUntil.load(); open != 0) {
        until = seconds(open);
        return std::nullopt;
      }
      req = s->portalReq.load();
      if (!req) return InternalError();
    }
  }
  s->Kick(KickReason::kPortal);

  // Gives 1 when the request was answered, 2 when the session ended first and 0 when the limit
  // passed.
  auto answered = [&](base::Duration limit) {
    base::Timer timer(core_.clock_, limit);
    return base::Select(base::On(req->opened, [] { return 1; }), base::On(s->done, [] { return 2; }),
                        base::On(s->ctx.Done(), [] { return 2; }), base::On(timer.Fired(), [] { return 0; }));
  };
  auto result = [&]() -> std::optional<ipc::ErrorInfo> {
    if (req->err) return req->err;
    until = req->until;
    return std::nullopt;
  };
  int got = answered(kAnswerWait);
  if (got == 1) return result();
  if (got == 2) return ipc::ErrorInfo{"bad_params", kVPNOff};
  std::shared_ptr<PortalReq> pending = req;
  // The exchange succeeds only while this very request is still in the slot, so either this call
  // withdraws it or the session has taken it, never both. Answering after the withdrawal also
  // releases other callers waiting on the same request.
  if (s->portalReq.compare_exchange_strong(pending, nullptr)) {
    base::LogWarn("вход в сеть Wi-Fi не открылся вовремя — просьба снята");
    req->Answer(0, ipc::ErrorInfo{"internal", kBusy});
    return req->err;
  }
  // The session has the request and may be stopping its core or changing the filters, so the
  // answer gets a little longer.
  got = answered(kTakenWait);
  if (got == 1) return result();
  if (got == 2) return ipc::ErrorInfo{"bad_params", kVPNOff};
  return ipc::ErrorInfo{"internal", kBusy};
}

// Covers both stages: a request still in the slot is answered as cancelled, and an open window is
// told to end through portalEnd, which portalWait listens to.
void Sessions::ClosePortal() {
  std::shared_ptr<Session> s;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
  }
  if (!s) return;
  if (auto req = s->portalReq.exchange(nullptr)) {
    req->Answer(0, ipc::ErrorInfo{"bad_params", "Вход в сеть Wi-Fi отменён."});
  }
  if (s->portalUntil.load() != 0) s->portalEnd.Notify();
}

// Emptying the slot by exchange means that whoever takes a request is the only one to answer it.
void Sessions::declinePortal(const std::shared_ptr<Session>& s) {
  auto req = s->portalReq.exchange(nullptr);
  if (!req) return;
  req->Answer(0, ipc::ErrorInfo{"bad_params", kConnected});
  base::LogInfo("вход в сеть Wi-Fi не нужен: VPN подключился");
}

// Holds its caller for the whole window. True means carry on connecting, also when nobody asked
// for a window; false means the session ended meanwhile.
bool Sessions::portalWindow(const std::shared_ptr<Session>& s) {
  auto req = s->portalReq.exchange(nullptr);
  if (!req) return true;
  stopRun(s);
  s->connected.store(false);
  // Drops a "done" left over from an earlier window, which would end this one at once.
  static_cast<void>(s->portalEnd.TryTake());
  const auto window = core_.timing().PortalWindow;
  const int64_t end = core_.clock_.WallNow().time_since_epoch().count() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
  // Must come before ApplyKillSwitch: desiredPolicyLocked reads this value to allow the portal and
  // lift the DNS block.
  s->portalUntil.store(end);
  setConn(s, [&](ConnStatus& c) {
    c.state = std::string(s->ever ? ipc::state::kReconnecting : ipc::state::kConnecting);
    c.since = 0;
    c.error.reset();
  });
  ApplyKillSwitch();
  // Answered only after the filters were attempted, so the caller does not send the user to the
  // sign-in page too early.
  req->Answer(seconds(end), std::nullopt);
  base::LogInfo("вход в сеть Wi-Fi: ядро остановлено, DNS и сайты мимо VPN открыты",
                {{"minutes", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::minutes>(window).count())}});
  std::string why = portalWait(s);
  // Cleared before the filters are applied again, otherwise the wanted policy would still be the
  // portal one.
  s->portalUntil.store(0);
  setPortalDetected(false);
  // The sign-in changed what the network lets through: the next round checks it afresh.
  forgetReach();
  if (s->Ended()) return false;
  ApplyKillSwitch();
  core_.publishStatus();
  base::LogInfo("вход в сеть Wi-Fi закончен — фильтры как были, подключаемся", {{"why", why}});
  return true;
}

// Waits for whichever event ends the window and returns its reason for the log. Probes run one at
// a time, and the next pause starts only when the previous result has arrived.
std::string Sessions::portalWait(const std::shared_ptr<Session>& s) {
  const Deps& d = core_.deps();
  const Timing& t = core_.timing();
  base::Timer window(core_.clock_, t.PortalWindow);
  auto poll = std::make_unique<base::Timer>(core_.clock_, t.PortalPoll);
  base::Queue<portal::Result> results(1);
  // Takes the poll timer's place while a probe runs, so a second one cannot start beside it.
  const base::Signal never;
  bool probing = false;
  // The mark's keep-alive runs across the passes, which the probes end every few seconds.
  auto alive = std::make_unique<base::Timer>(core_.clock_, t.MarkAliveEvery);
  enum class Ev { kEnd, kDone, kWindow, kResult, kPoll, kAlive, kKick };
  for (;;) {
    std::optional<portal::Result> got;
    Ev ev =
        base::Select(base::On(s->ctx.Done(), [] { return Ev::kEnd; }), base::On(s->portalEnd, [] { return Ev::kDone; }),
                     base::On(window.Fired(), [] { return Ev::kWindow; }),
                     base::On(results,
                              [&](std::optional<portal::Result> r) {
                                got = std::move(r);
                                return Ev::kResult;
                              }),
                     base::On(probing ? never : poll->Fired(), [] { return Ev::kPoll; }),
                     base::On(alive->Fired(), [] { return Ev::kAlive; }),
                     base::On(s->kicks, [](std::optional<KickReason>) { return Ev::kKick; }));
    switch (ev) {
      case Ev::kEnd: return "остановлено";
      case Ev::kDone: return "человек нажал «Готово»";
      case Ev::kWindow: return "вышло время";
      case Ev::kResult:
        probing = false;
        // Only an open verdict ends the window; a sign-in page or an unknown result just starts
        // another pause.
        if (got && got->Verdict == portal::verdict::kOpen) return "сеть пустила в интернет";
        poll = std::make_unique<base::Timer>(core_.clock_, t.PortalPoll);
        break;
      case Ev::kPoll:
        if (!d.Portal) {
          // With no probe to run, the poll is put off for a full window length. The window's own
          // timer started earlier and fires first.
          poll = std::make_unique<base::Timer>(core_.clock_, t.PortalWindow);
          break;
        }
        probing = true;
        // The task captures its own handle to the queue and the session, so a probe that finishes
        // after the window closed can still push its result.
        core_.goSafe("portal-check", [this, s, results] {
          const Timing& tt = core_.timing();
          // A check that fails by throwing still answers, or the window would wait for it and probe no more.
          portal::Result r{.Verdict = std::string(portal::verdict::kUnknown)};
          try {
            // The context allows one second more than the probe's own timeout, so the probe can
            // report its own failure first; it also ends with the session.
            r = core_.deps().Portal(s->ctx.WithTimeout(tt.ReachTimeout + 1s), s->mode == ipc::mode::kTun,
                                    tt.ReachTimeout);
          } catch (const std::exception& e) {
            base::LogError("сбой проверки входа в сеть Wi-Fi", {{"panic", e.what()}});
          } catch (...) {
            base::LogError("сбой проверки входа в сеть Wi-Fi", {{"panic", "неизвестное исключение"}});
          }
          results.TryPush(std::move(r));
        });
        break;
      case Ev::kAlive:
        touchMark(s, false);
        alive = std::make_unique<base::Timer>(core_.clock_, t.MarkAliveEvery);
        break;
      // Kicks are taken and dropped: they neither end the window nor disturb the timers.
      case Ev::kKick: break;
    }
  }
}

void Sessions::setPortalDetected(bool on) {
  StateLock lock(core_.mu_);
  // An unchanged value returns early, so repeated detections neither log nor publish again.
  if (portalDetected_ == on) return;
  portalDetected_ = on;
  if (on) base::LogInfo("сеть просит войти на своей странице (Wi-Fi) — окно предложит «Войти в сеть Wi-Fi»");
  core_.publishStatusLocked(lock);
}

std::optional<ipc::PortalState> Sessions::PortalStatusLocked(const StateLock&) {
  const auto& s = core_.sess_;
  const std::string& state = core_.conn_.state;
  if (!s || state == ipc::state::kConnected || state == ipc::state::kDisconnected ||
      state == ipc::state::kDisconnecting) {
    return std::nullopt;
  }
  // An open window takes precedence over a detected page, which has no deadline and reports 0.
  if (int64_t open = s->portalUntil.load(); open != 0) return ipc::PortalState{"open", seconds(open)};
  if (portalDetected_) return ipc::PortalState{"detected", 0};
  return std::nullopt;
}

}  // namespace app
