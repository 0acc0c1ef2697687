// The automatic-installation decision: a ready version installs itself when installing disturbs nobody.
#include "service/internal/clientup/updater.hpp"

#include <algorithm>

#include "doctor/updcore/util.hpp"

namespace clientup {

// Decides whether a ready version may install itself, and starts it when nothing objects. The loop
// sleeps, then runs a tick that gathers the updater's state into one input set, which this pure
// function judges by the first matching refusal. With the VPN on, seven days of readiness and 30
// idle minutes are required and the window is not considered; with it off, a shown window refuses.
AutoDecision decideAuto(const AutoInputs& in) {
  if (!in.autoOn) return {false, "настройка выключена"};
  if (in.busy) return {false, "идёт проверка или починка"};
  if (in.justStarted) return {false, "служба только запустилась"};
  if (in.fails >= 2) return {false, "версия не поставилась дважды"};
  if (in.fails >= 1 && in.sinceFail < 6h) return {false, "недавно не поставилась"};
  if (in.readyFor < 2min) return {false, "готова слишком недавно"};
  if (in.vpnOn && in.readyFor < 7 * 24h) return {false, "VPN включён"};
  if (in.vpnOn && !in.idleKnown) return {false, "VPN включён, простой неизвестен"};
  if (in.vpnOn && in.idle < 30min) return {false, "VPN включён, человек за компьютером"};
  if (in.vpnOn) return {true, ""};
  if (in.windowShown) return {false, "окно на экране"};
  return {true, ""};
}

void Updater::autoTick() {
  std::string version;
  int64_t readySince = 0;
  {
    // The version and its ready time are copied under one lock so they belong together; the lock
    // is released before the other queries run.
    std::lock_guard lock(mu_);
    if (state_ != "ready" || !ready_) return;
    version = ready_->version;
    readySince = cs_.readySince;
  }
  AutoInputs in;
  in.autoOn = autoOn();
  in.busy = isBusy();
  auto now = now_();
  in.readyFor = now - base::WallTime(std::chrono::seconds(readySince));
  in.windowShown = !shownSessions().empty();
  {
    std::lock_guard lock(mu_);
    in.justStarted = started_ && now - *started_ < 5min;
  }
  Env e = environment();
  in.vpnOn = e.VPN ? e.VPN().on : false;
  auto [fails, at] = attemptsOf(version);
  in.fails = fails;
  // With no failures the zero is never compared, since the six-hour pause applies only from one
  // failure.
  in.sinceFail = fails == 0 ? base::Duration::zero() : now - base::WallTime(std::chrono::seconds(at));
  // Idle time is queried only when decideAuto can reach its idle checks.
  if (in.vpnOn && in.readyFor >= 7 * 24h) std::tie(in.idle, in.idleKnown) = sys_->Idle();

  AutoDecision d = decideAuto(in);
  if (!d.install) {
    log(base::Level::Debug, "сами не ставим", {{"why", d.why}});
    return;
  }
  if (auto refused = start(false, 0, false)) log(base::Level::Debug, "сами не поставили", {{"code", refused->code}});
}

void Updater::autoLoop(const base::Context& ctx) {
  while (doctor::updcore::SleepCtx(ctx, t_.autoEvery)) autoTick();
}

}  // namespace clientup
