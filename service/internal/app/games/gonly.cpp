// The games-only mode's loop and run task: when the mode is wanted, its start and stop, the state the status shows,
// the bridge and the wait for a channel tunnel, and the back-offs between failed cores.
#include "service/internal/app/games/gonly.hpp"

#include "base/log.hpp"
#include "base/stack.hpp"
#include "base/text/duration.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// Stop() looks this adapter up by name to learn when it has gone, so the text must match the name
// the adapter really has.
constexpr std::string_view kTunAdapter = "Orvanta VPN";
constexpr base::Duration kTunGonePoll = 50ms;
// These texts are matched as well as shown. ErrGamesStopped strips the first two as prefixes and
// cuts at the opening words of kSuffix, and GamesStoppedOn swaps one for the other, so a change of
// wording has to keep those matches.
constexpr std::string_view kCoreFailed = "Не получилось запустить игровой режим.";
constexpr std::string_view kCoreStopped = "Игровой режим остановился.";
constexpr std::string_view kSuffix = " Игры идут напрямую, интернет работает как обычно. Служба попробует снова.";

std::string_view cutPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

ipc::ErrorInfo GamesCoreError(std::string_view detail) {
  std::string message(kCoreFailed);
  if (!detail.empty()) message += " " + std::string(detail);
  message += kSuffix;
  return ipc::ErrorInfo{"games_core", std::move(message), "Игровой режим не запустился"};
}

// Reduces the last error to its reason and puts it in a new frame. "Не получилось запустить
// игровой режим. Канал для игр не запустился. Игры идут напрямую, …" leaves "Канал для игр не
// запустился." An error without a detail leaves nothing once prefix and tail are cut, so the
// general reason takes its place, as it does when there was no error.
ipc::ErrorInfo ErrGamesStopped(const std::optional<ipc::ErrorInfo>& last) {
  std::string_view reason = last ? std::string_view(last->message) : std::string_view();
  reason = cutPrefix(reason, std::string(kCoreFailed) + " ");
  reason = cutPrefix(reason, std::string(kCoreStopped) + " ");
  if (auto cut = reason.find("Игры идут напрямую"); cut != std::string_view::npos) reason = reason.substr(0, cut);
  std::string why(text::TrimSpace(reason));
  if (why.empty()) why = "ядро не запускается или падает.";
  return ipc::ErrorInfo{"games_stopped",
                        "Игровой режим остановлен: " + why +
                            " Игры идут напрямую, интернет работает как обычно. Служба попробует снова примерно "
                            "через полчаса; раньше — если вы измените настройки игрового режима, нажмёте "
                            "«Подключиться» или «Отключить» либо сменится сеть.",
                        "Игровой режим остановлен"};
}

// Turns a failed-to-start error into one for a core that had been running. A message without the
// kCoreFailed text keeps its wording and gets just the new title.
ipc::ErrorInfo GamesStoppedOn(ipc::ErrorInfo exit) {
  exit.title = "Игровой режим остановился";
  if (auto at = exit.message.find(kCoreFailed); at != std::string::npos) {
    exit.message.replace(at, kCoreFailed.size(), kCoreStopped);
  }
  return exit;
}

GamesOnly::GamesOnly(Service& core) : core_(core) {}

bool GamesOnly::capable() const {
  const Deps& d = core_.d_;
  return d.AWG && d.AWGKeys && d.API && d.Runner && d.TUNSupported && !d.Limits.NoGames && !d.Limits.NoGamesChannel &&
         !d.Limits.GamesByPackage;
}

// A period of zero switches the mode off, whatever the dependencies allow.
bool GamesOnly::Enabled() const { return core_.t_.GamesOnlyEvery > base::Duration::zero() && capable(); }

void GamesOnly::SetHold(bool on) {
  // Only the change from held to released goes on to Wake(). Setting the hold, or releasing one
  // that was not set, returns here.
  if (!hold_.exchange(on) || on) return;
  Wake();
}

std::shared_ptr<GonlyRun> GamesOnly::Current() {
  StateLock lock(core_.mu_);
  return gonly_;
}

// Gives nothing while there is a session or the connection is in any state but disconnected, so
// the mode does not show beside a connection even if its run still exists. The error is filled in
// for the "error" state alone.
std::optional<ipc::GamesOnlyInfo> GamesOnly::StatusLocked(const StateLock&) const {
  if (!gonly_ || core_.sess_ || core_.conn_.state != ipc::state::kDisconnected) return std::nullopt;
  ipc::GamesOnlyInfo info{gonly_->state, std::nullopt};
  if (gonly_->state == "error") info.error = gonly_->err;
  return info;
}

// Stricter than HasCoreLocked: the run's core counts here only while no session or connection is
// in the way.
bool GamesOnly::CarriesLocked(const StateLock&) const {
  return gonly_ && gonly_->core && !core_.sess_ && core_.conn_.state == ipc::state::kDisconnected;
}

bool GamesOnly::HasCoreLocked(const StateLock&) const { return gonly_ && gonly_->core; }

bool GamesOnly::V6BlockLocked(const StateLock&) const { return gonly_ && gonly_->v6block; }

bool GamesOnly::wantLocked(const StateLock& lock) const {
  // While a session holds the core or is about to, the mode stays whatever the settings say.
  if (gonly_ && linkedLocked(lock, *gonly_)) return true;
  // Without a link to a session, the mode has to be wanted by its own conditions and there must be
  // no session and no connection under way.
  if (!wantCoreLocked(lock)) return false;
  return !core_.sess_ && core_.conn_.state == ipc::state::kDisconnected;
}

void GamesOnly::Loop() {
  while (true) {
    // The timer is made anew each round, so a wake also restarts the period. Wakes and ticks do
    // the same work, so a missed wake costs at most one period.
    base::Timer tick(core_.clock_, core_.t_.GamesOnlyEvery);
    bool go = base::Select(base::On(core_.ctx_.Done(), [] { return false; }), base::On(wake_, [] { return true; }),
                           base::On(tick.Fired(), [] { return true; }));
    if (!go) return;
    sync();
  }
}

// Holds the connect lock throughout, so that a start or stop never interleaves with a connect or disconnect.
void GamesOnly::sync() {
  std::lock_guard conn(core_.sessions_->connMu_);
  if (core_.ctx_.Ended()) return;
  bool wanted;
  std::shared_ptr<GonlyRun> g;
  std::shared_ptr<Session> ended;
  {
    // Takes a snapshot under the state lock and lets go before acting. Stop() waits for the run
    // task, which needs this lock to finish, so calling it with the lock held would hang.
    StateLock lock(core_.mu_);
    wanted = wantLocked(lock);
    g = gonly_;
    ended = core_.sessions_->ended_;
  }
  if (g) {
    if (!wanted) Stop();
    return;
  }
  if (!wanted) return;
  // A session that ended with an error may still be stopping its core.
  if (ended && !ended->done.Fired()) return;
  start();
}

void GamesOnly::start() {
  auto g = std::make_shared<GonlyRun>();
  g->ss = std::make_shared<Session>(core_.ctx_, "games-only", std::string(ipc::mode::kTun));
  g->state = "starting";
  {
    StateLock lock(core_.mu_);
    // The run is published before its task starts, so the status shows "starting" at once and
    // Stop() can find the run from then on.
    gonly_ = g;
    core_.publishStatusLocked(lock);
  }
  base::LogInfo("режим «только игры»: запуск");
  startRun(g);
}

void GamesOnly::startRun(const std::shared_ptr<GonlyRun>& g) {
  core_.goSafe("games-only", [this, g] {
    // The destructor runs whether main() returns or throws, so exitRun() gets its turn and fires
    // the `done` that Stop() waits for. The captured pointer keeps the run alive until then.
    struct Exit {
      GamesOnly* self;
      std::shared_ptr<GonlyRun> g;
      ~Exit() { self->exitRun(g); }
    } exit{this, g};
    main(g);
  });
}

// Cancels the run and blocks until its task is through. The caller must not hold the state lock,
// which the ending task takes.
void GamesOnly::Stop() {
  std::shared_ptr<GonlyRun> g;
  {
    StateLock lock(core_.mu_);
    g = gonly_;
  }
  if (!g) return;
  g->ss->ctx.Cancel();
  g->ss->done.Wait();

  const Deps& d = core_.d_;
  bool ran = core_.WithLock([&](const StateLock&) { return g->ranCore; });
  // Only a run that had a core can have left an adapter behind. The wait gives it time to go
  // before anything else starts, but ends after GamesOnlyTunGone or when the service stops, even
  // if the adapter is still there.
  if (ran && d.TunLUID && !core_.ctx_.Ended()) {
    const auto until = core_.clock_.Now() + core_.t_.GamesOnlyTunGone;
    while (core_.clock_.Now() < until) {
      auto [luid, found] = d.TunLUID(std::string(kTunAdapter));
      if (!found || luid == 0) break;
      if (!core_.ctx_.Sleep(kTunGonePoll)) break;
    }
  }
  {
    StateLock lock(core_.mu_);
    if (gonly_ == g) gonly_ = nullptr;
    core_.publishStatusLocked(lock);
  }
  base::LogInfo("режим «только игры»: остановлен");
}

void GamesOnly::Network() {
  if (!Current()) return;
  core_.games().NetworkAgain();
  Poke();
}

void GamesOnly::setState(const std::shared_ptr<GonlyRun>& g, std::string state, std::optional<ipc::ErrorInfo> err,
                         bool coreUp) {
  StateLock lock(core_.mu_);
  // Errors are compared by code: a new message under the same code is stored but not published. A
  // run that is no longer the current one updates itself without touching the status.
  bool changed = g->state != state || g->core != coreUp || g->err.has_value() != err.has_value() ||
                 (g->err && err && g->err->code != err->code);
  g->state = std::move(state);
  g->err = std::move(err);
  g->core = coreUp;
  if (changed && gonly_ == g) core_.publishStatusLocked(lock);
}

std::optional<ipc::ErrorInfo> GamesOnly::channelErr() { return core_.games().OffError(); }

std::string GamesOnly::games() {
  StateLock lock(core_.mu_);
  return gamesLocked(lock);
}

// Joins the names with line breaks, so two games give "a.exe\nb.exe" and an empty list gives an
// empty string.
std::string GamesOnly::gamesLocked(const StateLock& lock) {
  std::string out;
  for (const auto& p : core_.settings_->Locked(lock).gameProcesses) out += (out.empty() ? "" : "\n") + p;
  return out;
}

// Returns the accounts a core needs, or nothing when there is no login or either account is
// missing; half a pair is of no use. Prepare() is called after the lock is released, since it may
// have to ask the backend.
std::optional<Games::Accounts> GamesOnly::bridge(const std::shared_ptr<GonlyRun>& g) {
  std::string token;
  std::optional<Games::Accounts> handed;
  core_.WithLock([&](const StateLock& lock) {
    token = core_.login_->Token(lock);
    // A core handed back by a session already routes to the running bridge, with the accounts it was built with.
    if (g->pre && g->pre->live) {
      const xcfg::Options o = g->pre->live->Built().opts;
      if (o.GameBridge && o.GameFallback) handed = Games::Accounts{o.GameBridge, o.GameFallback};
    }
  });
  if (handed) return handed;
  if (token.empty()) return std::nullopt;
  Games::Accounts a = core_.games().Prepare(g->ss, token, {});
  if (!a.bridge || !a.fallback) return std::nullopt;
  return a;
}

void GamesOnly::ensureTunnel(const std::shared_ptr<GonlyRun>& g) {
  // The token is read afresh on each call, because the login may change while waitUp() is polling.
  std::string token = core_.WithLock([&](const StateLock& lock) { return core_.login_->Token(lock); });
  core_.games().Ensure(g->ss, token);
}

// Returns false when the run no longer owns the channel or was cancelled; main() then starts its
// round again, which either ends the loop or prepares the bridge anew.
bool GamesOnly::waitUp(const std::shared_ptr<GonlyRun>& g) {
  const auto began = core_.clock_.Now();
  while (!core_.games().Up()) {
    // OwnedBy() fills this in. The "no connection" error needs it set and more than twice
    // AWGUpWait gone by, so 15 s would mean after 30 s; until then the state stays "starting".
    bool stored = false;
    if (!core_.games().OwnedBy(g->ss.get(), &stored)) return false;
    if (auto err = channelErr()) {
      setState(g, "error", std::move(err), false);
    } else if (stored && core_.clock_.Now() - began > 2 * core_.t_.AWGUpWait) {
      setState(g, "error",
               ipc::ErrorInfo{"games_net",
                              "Нет связи с сервером канала для игр. Игры идут напрямую, интернет работает как "
                              "обычно. Служба попробует снова.",
                              "Канал для игр не отвечает"},
               false);
    } else {
      setState(g, "starting", std::nullopt, false);
    }
    // Asked for on every poll, also while an error is shown, so the mode recovers without outside
    // help.
    ensureTunnel(g);
    if (!g->ss->ctx.Sleep(core_.t_.GamesOnlyPoll)) return false;
  }
  return true;
}

// True means carry on, whether the time ran out or a poke cut it short; false means the run was
// cancelled and the caller has to return.
bool GamesOnly::pause(const std::shared_ptr<GonlyRun>& g, base::Duration d) {
  base::Timer t(core_.clock_, d);
  return base::Select(base::On(g->ss->ctx.Done(), [] { return false; }), base::On(poke_, [] { return true; }),
                      base::On(t.Fired(), [] { return true; }));
}

void GamesOnly::main(const std::shared_ptr<GonlyRun>& g) {
  const Timing& t = core_.t_;
  // The back-off doubles from GamesOnlyRetry up to this cap. In multiples of that value it runs 1,
  // 2, 4, 8, 12, 12, as 16 would pass the limit.
  const base::Duration cap = 12 * t.GamesOnlyRetry;
  auto advance = [&](base::Duration& b) {
    b = b == base::Duration::zero() ? base::Duration(t.GamesOnlyRetry) : std::min<base::Duration>(2 * b, cap);
    return b;
  };
  // Two separate back-offs: one for a bridge that cannot be prepared, cleared once accounts are
  // there, and one for a failing core, which a working bridge does not clear.
  base::Duration bridgeBack{}, coreBack{};
  int fails = 0;
  while (!g->ss->ctx.Ended()) {
    std::optional<Games::Accounts> accounts = bridge(g);
    if (!accounts) {
      // With no accounts and the mode no longer wanted, there is no error to show: the run idles
      // until sync() stops it or the mode is wanted again.
      if (!core_.WithLock([&](const StateLock& lock) { return wantLocked(lock); })) {
        if (!pause(g, t.GamesOnlyPoll)) return;
        continue;
      }
      auto err = channelErr();
      setState(g, "error", err ? std::move(err) : GamesCoreError("Канал для игр не запустился."), false);
      if (!pause(g, advance(bridgeBack))) return;
      continue;
    }
    bridgeBack = {};
    // A handed-back core too waits for a channel tunnel before the mode shows it as on.
    if (!waitUp(g)) continue;

    CoreEnd end = coreStep(g, *accounts);
    // False means a session has handed the core back. The next round finds it in `pre`, and
    // bridge() then returns the accounts it already uses.
    if (!coreEnded(g, end)) continue;
    if (g->ss->ctx.Ended()) return;
    // An end without an error is not a failure: the next round starts at once and nothing is
    // counted.
    if (!end.err) continue;

    // A core that ran long enough wipes the earlier failures before this one is counted, so it
    // becomes failure 1 with the shortest wait.
    if (end.lived >= base::Duration(t.GamesOnlyStable)) {
      coreBack = {};
      fails = 0;
    }
    ++fails;
    base::LogWarn("режим «только игры»: ядро остановилось",
                  {{"code", end.err->code},
                   {"подряд", static_cast<int64_t>(fails)},
                   {"работало", text::FormatDuration(std::chrono::round<std::chrono::seconds>(end.lived))}});
    base::Duration wait = advance(coreBack);
    if (end.noNet) wait = std::max<base::Duration>(wait, t.GamesOnlyLongPause);
    if (fails >= t.GamesOnlyMaxFails) {
      setState(g, "error", ErrGamesStopped(end.err), false);
      core_.games().Stop(g->ss);
      // Throws away a poke that came in before the pause; left there, it would end the half-hour
      // stop at once.
      poke_.TryTake();
      if (!pause(g, t.GamesOnlyStoppedRetry)) return;
      coreBack = {};
      fails = 0;
      continue;
    }
    setState(g, "error", std::move(end.err), false);
    // A long wait gives the channel up, a short one keeps the bridge running for the next try.
    if (wait >= base::Duration(t.GamesOnlyStable)) core_.games().Stop(g->ss);
    poke_.TryTake();
    if (!pause(g, wait)) return;
  }
}

// After a core step: a core that a session took over meanwhile is taken back as `pre` once the session lets it go
// (false: the next step attaches it); otherwise the run session's core is stopped.
bool GamesOnly::coreEnded(const std::shared_ptr<GonlyRun>& g, const CoreEnd&) {
  if (auto back = waitAdoptEnd(g); back && !g->ss->ctx.Ended()) {
    StateLock lock(core_.mu_);
    // Set under the state lock because bridge() reads `pre` under it.
    g->pre = back;
    return false;
  }
  // Whoever held it, the core is gone: its live control and idle configuration went with it.
  liveCoreGone(g);
  core_.sessions_->stopRun(g->ss);
  v6(g, false);
  return true;
}

void GamesOnly::exitRun(const std::shared_ptr<GonlyRun>& g) {
  // Run as the task ends, however it ends: a failure of a step is logged, and the stop that waits for done is
  // released all the same.
  try {
    core_.sessions_->stopRun(g->ss);
    core_.games().Stop(g->ss);
    {
      StateLock lock(core_.mu_);
      g->core = false;
      g->pre = nullptr;
    }
    v6(g, false);
  } catch (const std::exception& e) {
    base::LogError("режим «только игры»: сбой остановки", {{"panic", e.what()}, {"stack", base::CurrentStack()}});
  } catch (...) {
    base::LogError("режим «только игры»: сбой остановки",
                   {{"panic", "неизвестное исключение"}, {"stack", base::CurrentStack()}});
  }
  // Comes last and outside the try block, so waiters are released after the clean-up or its
  // failure. The catches matter as well: this runs from a destructor, where an escaping exception
  // would end the process.
  g->ss->done.Fire();
}

}  // namespace app
