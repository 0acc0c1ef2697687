// The games bridge for the cores that route games through the VPN: whether the channel is wanted, its owner, its
// start, resume, stop and rebind, the settings that drop or resume its tunnels, and what the status shows of it.
//
// Ownership of the bridge is decided only by `sess` and `waitGen` under awgMu_; the bridge is called without it.
#include <algorithm>

#include "base/log.hpp"
#include "core/xcfg/build.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/fallback.hpp"
#include "service/internal/awg/manager.hpp"

namespace app {

namespace {

// Bounds the draws in Prepare, which gives up on the bridge when none of them yields a port
// outside `taken`.
constexpr int kFallbackPortTries = 8;
constexpr size_t kLoginBytes = 16;

// LoadWant and SettingsWant share this rule. The platform limit is no setting, so wantChanged need
// not compare it.
bool wantedBy(const ipc::Settings& s, const Limits& l) {
  return s.gameMode && s.gameRoute == xcfg::kGameRouteVpn && !s.gameProcesses.empty() && !l.NoGamesChannel;
}

// Only these decide `want`; a change inside a non-empty game list does not.
bool wantChanged(const ipc::Settings& a, const ipc::Settings& b) {
  // The list is compared by emptiness alone: going from no games to one is a change, from two to
  // three is not.
  return a.gameMode != b.gameMode || a.gameRoute != b.gameRoute || a.gameProcesses.empty() != b.gameProcesses.empty();
}

// The bridge is called without awgMu_, so it may have stopped between the decision and the call.
// Callers treat this error as ordinary and do not log it.
bool notRunning(const base::Error& e) { return e.Is(awg::ErrNotRunning); }

}  // namespace

bool Games::needLocked(const Session* s) const {
  return s != nullptr && st_.sess.get() == s && st_.want && !st_.tok.empty() && !s->ctx.Ended();
}

bool Games::mayAskLocked() const {
  // Once the window is over, asking is free; a cleared `off` passes here too. Inside it, a
  // settings change counts only if it came after the window was set: offGen 3 with gen 4 may ask,
  // 4 with 4 may not.
  if (core_.clock_.Now() >= st_.off) return true;
  // A settings change cuts short a window that dropped the configuration or came from the network, never a wait.
  return st_.offGen != st_.gen && !st_.offWait;
}

// Copies everything under one hold of the lock, so the fields agree with each other. State kept
// for another token is reset first, so the answer belongs to the given one.
Games::Snapshot Games::snapshot(const SessionPtr& s, const std::string& token) {
  std::lock_guard lock(awgMu_);
  if (st_.tok != token) resetLocked(token);
  Snapshot snap;
  snap.mayAsk = mayAskLocked();
  // Blocked means there is nothing to run and no right to ask. A stored configuration can still be
  // used, and after a network failure the bridge may start without a tunnel and use its fallback.
  snap.blocked = !snap.mayAsk && !st_.cfg && !st_.offNet;
  snap.wanted = st_.want;
  snap.own = st_.sess == s;
  snap.fresh = st_.cfg && core_.clock_.Now() - st_.at < core_.t_.AWGFresh;
  snap.cfg = st_.cfg;
  snap.key = st_.key;
  return snap;
}

// Returns the bridge's own proxy login and the login of the fallback path handed to it, or empty
// accounts when the games cannot use the bridge. The refusals before the bridge is touched also
// call Stop(s), which acts only if this session owns the bridge.
Games::Accounts Games::Prepare(const SessionPtr& s, const std::string& token, const std::vector<int>& taken) {
  const Deps& d = core_.d_;
  if (!d.AWG || !d.AWGKeys || !d.API || token.empty()) {
    Stop(s);
    return {};
  }
  Snapshot snap = snapshot(s, token);
  if (snap.blocked || !snap.wanted) {
    Stop(s);
    return {};
  }
  if (!snap.own && !snap.fresh && snap.mayAsk) {
    auto fetched = Fetch(s, token);
    auto wait = s->ctx.WithTimeout(core_.t_.AWGConnectWait);
    // Goes on when the fetch ends, the wait runs out or the session's context is done, whichever
    // is first, so a slow answer delays the connection by at most AWGConnectWait.
    base::Select(base::On(*fetched, [] {}), base::On(wait.Done(), [] {}));
    // Settings, token or the right to ask may have changed during the wait, so the state is read
    // anew and the same refusals apply again.
    snap = snapshot(s, token);
    if (snap.blocked || !snap.wanted) {
      Stop(s);
      return {};
    }
    // Whatever is stored after the wait counts as fresh, even an old copy; startBridge then starts
    // waitUp for it.
    snap.fresh = snap.cfg != nullptr;
  }

  int port = 0;
  for (int i = 0; i < kFallbackPortTries; ++i) {
    auto drawn = d.FreePort ? d.FreePort() : base::Result<uint16_t>(base::Fail("нет выбора порта"));
    // A failed draw becomes port 0, which the loop treats like a taken one and draws again.
    port = drawn ? *drawn : 0;
    if (port != 0 && std::find(taken.begin(), taken.end(), port) == taken.end()) break;
  }
  // The loop may end with its last draw still unusable, so the same test is repeated: eight draws
  // that all hit `taken` leave a nonzero port that must be refused.
  if (port == 0 || std::find(taken.begin(), taken.end(), port) != taken.end()) {
    Stop(s);
    return {};
  }
  xcfg::SocksAccount fallback{port, randHex(kLoginBytes), randHex(kLoginBytes)};
  auto path = std::make_shared<awg::SOCKS>();
  path->Addr = fmt::format("127.0.0.1:{}", port);
  path->User = fallback.User;
  path->Pass = fallback.Pass;

  // A bridge this session already owns keeps running. The fallback port and login are new on each
  // call, so the path has to be replaced before the tunnels are resumed.
  if (snap.own) {
    d.AWG->SetFallback(path);
    Resume(s, token);
  } else if (!startBridge(s, token, path, snap)) {
    return {};
  }
  auto [proxy, running] = d.AWG->Proxy();
  if (!running || proxy.User.empty()) return {};
  return Accounts{xcfg::SocksAccount{proxy.Addr.port, proxy.User, proxy.Pass}, std::move(fallback)};
}

bool Games::startBridge(const SessionPtr& s, const std::string& token, awg::PathPtr fallback, const Snapshot& snap) {
  awg::Bridge& bridge = *core_.d_.AWG;
  // With null, Stop ends the bridge whoever owns it; startBridge is reached only when this session
  // does not.
  Stop(nullptr);
  // Until the session holds the bridge, a measurement's start has either happened, and is stopped here, or finds
  // its claim gone.
  std::unique_lock start(startMu_);
  bool measuring;
  {
    std::lock_guard lock(awgMu_);
    measuring = std::exchange(st_.measuring, false);
  }
  if (measuring) bridge.Stop();
  PreferSync();

  // Both callbacks capture this object, so it has to outlive the bridge's use of them.
  awg::Bridge::Options o;
  o.Bind = true;
  o.Fallback = std::move(fallback);
  o.OnUp = [this](bool up) { onUp(up); };
  o.OnPick = [this] { core_.publishStatus(); };
  // The bridge lives as long as its owner; the games-only mode's hand-over keeps it past a session's end.
  const base::Context& life = core_.gamesOnly().BridgeLife(s);
  AWGConfigPtr started = snap.cfg;
  auto up = bridge.Start(life, started.get(), snap.key, o);
  // A stored configuration that fails must not cost the bridge itself: the second try starts it
  // without a tunnel, and games then take the fallback path.
  if (!up && started) {
    base::LogWarn("AmneziaWG: туннель с прежними настройками не поднят, пока без него", {{"err", up.error()}});
    started.reset();
    up = bridge.Start(life, nullptr, snap.key, o);
  }
  if (!up) {
    base::LogWarn("AmneziaWG: мост не запущен, игры — основным туннелем", {{"err", up.error()}});
    return false;
  }

  // Start ran without awgMu_, so the settings or the stored configuration may have changed
  // meanwhile. What to do is decided under the lock and done after it; drop and newer exclude each
  // other, since one needs `wanted` false and the other true.
  bool drop = false, fetching = false, wanted;
  AWGConfigPtr newer;
  AWGKeyPtr key;
  uint64_t gen;
  std::string tok;
  {
    std::lock_guard lock(awgMu_);
    st_.sess = s;
    st_.run = started;
    // A new number marks this ownership. The tasks started below carry it, and Resume compares it
    // before undoing its own claim.
    gen = ++st_.waitGen;
    wanted = st_.want;
    if (!wanted && started) {
      st_.run.reset();
      drop = true;
    }
    // Compared by pointer, so a configuration object other than the one started is taken, provided
    // the token has not changed.
    if (wanted && st_.cfg && st_.cfg != started && st_.tok == token) {
      st_.run = newer = st_.cfg;
      key = st_.key;
    }
    fetching = st_.fetching && st_.fetchTok == token;
    tok = st_.tok;
  }
  start.unlock();  // the session holds the bridge now: a measurement leaves it alone
  if (drop) dropTunnels();
  if (newer) applyTunnels(newer, key);
  if (wanted) {
    if (started && snap.fresh) {
      // waitUp is started only for a fresh configuration that is running; without any, one is
      // requested unless a fetch for this token is under way.
      core_.goSafe("awg-wait", [this, s, tok, gen] { waitUp(s, tok, gen); });
    } else if (!newer && !fetching && !started && snap.mayAsk) {
      Fetch(s, token);
    }
  }
  // The games-busy task looks at the new bridge now rather than at its idle pace.
  core_.gamesOnly().BusyWake();
  core_.goSafe("awg-refresh", [this, s, gen] { refreshLoop(s, gen); });
  return true;
}

// Puts the stored configuration back on a bridge that runs without tunnels. Setting `run` before
// Update claims the work, so a second Resume at the same time finds it set and does not apply it
// again.
void Games::Resume(const SessionPtr& s, const std::string& token) {
  AWGConfigPtr cfg;
  AWGKeyPtr key;
  uint64_t gen = 0;
  {
    std::lock_guard lock(awgMu_);
    if (needLocked(s.get()) && st_.tok == token && !st_.run && st_.cfg) {
      st_.run = cfg = st_.cfg;
      key = st_.key;
      gen = st_.waitGen;
    }
  }
  if (cfg) {
    if (auto up = core_.d_.AWG->Update(cfg.get(), key); !up) {
      {
        std::lock_guard lock(awgMu_);
        // The claim is undone only if it is still this one: during Update another owner or
        // configuration may have taken its place.
        if (st_.run == cfg && st_.waitGen == gen) st_.run.reset();
      }
      if (!notRunning(up.error())) {
        base::LogWarn("AmneziaWG: туннель не поднят, игры — основным туннелем", {{"err", up.error()}});
      }
    }
  }
  refetchIfDown(s, token);
}

// Hands the running bridge from one session to another without stopping it, so its tunnels stay
// up. It fails if `from` is not the owner. The raised number and a refresh loop of its own tie the
// upkeep to the new session.
bool Games::Adopt(const SessionPtr& from, const SessionPtr& to) {
  uint64_t gen;
  {
    std::lock_guard lock(awgMu_);
    if (!from || !to || st_.sess != from) return false;
    st_.sess = to;
    gen = ++st_.waitGen;
  }
  core_.goSafe("awg-refresh", [this, to, gen] { refreshLoop(to, gen); });
  return true;
}

// Null stops the bridge for any owner, while a session can stop only its own. Ownership is cleared
// before the bridge is called, so a second Stop finds no owner and returns.
void Games::Stop(const SessionPtr& s) {
  if (!core_.d_.AWG) return;
  {
    std::lock_guard lock(awgMu_);
    if (!st_.sess || (s && st_.sess != s)) return;
    st_.sess.reset();
    st_.run.reset();
  }
  core_.d_.AWG->Stop();
  up_ = false;
}

void Games::Rebind() {
  if (!core_.d_.AWG) return;
  {
    std::lock_guard lock(awgMu_);
    if (!st_.sess) return;
  }
  core_.d_.AWG->Rebind();
}

// Leaves `gen` alone, so loading settings does not count as a change that could cut a waiting
// window short.
void Games::LoadWant(const ipc::Settings& settings) {
  std::lock_guard lock(awgMu_);
  st_.want = wantedBy(settings, core_.d_.Limits);
}

// Updates only the flag and `gen`. SettingsChanged, which acts on the bridge, reads the flag set
// here and so has to run after it.
void Games::SettingsWant(const ipc::Settings& old, const ipc::Settings& next) {
  if (!wantChanged(old, next)) return;
  std::lock_guard lock(awgMu_);
  ++st_.gen;
  st_.want = wantedBy(next, core_.d_.Limits);
}

void Games::SettingsChanged(const ipc::Settings& old, const ipc::Settings& next) {
  if (!core_.d_.AWG || !wantChanged(old, next)) return;
  bool drop = false;
  SessionPtr owner;
  std::string tok;
  {
    std::lock_guard lock(awgMu_);
    // Only the tunnels go; the session still owns the bridge, so turning the mode on again can
    // resume them without a new start.
    if (!st_.want && st_.sess && st_.run) {
      st_.run.reset();
      drop = true;
    }
    if (st_.want) owner = st_.sess;
    tok = st_.tok;
  }
  if (drop) {
    dropTunnels();
    base::LogInfo("AmneziaWG: игровой режим «через VPN» выключен — туннель для игр снят");
  }
  if (owner) Resume(owner, tok);
}

void Games::dropTunnels() {
  if (auto down = core_.d_.AWG->Update(nullptr, nullptr); !down && !notRunning(down.error())) {
    base::LogWarn("AmneziaWG: туннель не снят", {{"err", down.error()}});
  }
}

// Reports false also when the bridge is not running, though that case is not logged.
bool Games::applyTunnels(const AWGConfigPtr& cfg, const AWGKeyPtr& key) {
  auto up = core_.d_.AWG->Update(cfg.get(), key);
  if (!up && !notRunning(up.error())) {
    base::LogWarn("AmneziaWG: туннель не поднят, игры — основным туннелем", {{"err", up.error()}});
  }
  return static_cast<bool>(up);
}

// True for the current, connected session whose core was built without the bridge but could have
// it, with an account present and games meant for the VPN.
bool Games::bareLocked(const StateLock& lock, const Session* s) {
  if (!s || core_.sess_.get() != s || !s->connected.load() || !s->cur) return false;
  const Run& r = *s->cur;
  if (r.awg || !r.awgCan || core_.login_->Token(lock).empty()) return false;
  // The lists the session wants, not the ones the core was built with: a core that cannot take them live (or whose
  // live edit failed) still gets the bridge through a restart.
  const LiveKey want = core_.sessions_->coreKeyLocked(lock, *s);
  return !want.games.empty() && want.route == xcfg::kGameRouteVpn;
}

void Games::AskLive(const SessionPtr& s) {
  const Deps& d = core_.d_;
  if (!d.AWG || !d.AWGKeys || !d.API || Denied()) return;
  std::string token;
  // The state lock is released before awgMu_ is taken below, so the two are not held together
  // here.
  bool bare = core_.WithLock([&](const StateLock& lock) {
    token = core_.login_->Token(lock);
    return bareLocked(lock, s.get());
  });
  if (!bare) return;
  std::lock_guard lock(awgMu_);
  if (st_.tok != token) resetLocked(token);
  if (st_.want && !st_.cfg && st_.sess != s && mayAskLocked()) fetchLocked(s, token);
}

void Games::bridgeReady(const SessionPtr& s) {
  bool bare = false, first = false;
  core_.WithLock([&](const StateLock& lock) {
    bare = bareLocked(lock, s.get());
    if (bare) {
      s->restartWhy = "games";
      // Only the call that sets the flag logs the restart; repeated calls while it is pending
      // still kick the session.
      first = !s->restartNow.exchange(true);
    }
  });
  if (!bare) return;
  if (first) base::LogInfo("AmneziaWG для игр получен — перезапуск ядра с мостом");
  s->Kick(KickReason::kRestart);
}

bool Games::RestartForBridgeLocked(const StateLock& lock, bool awgCan) const {
  return awgCan && have_.load() && !core_.login_->Token(lock).empty();
}

bool Games::Denied() const {
  int64_t until = deniedUntil_.load();
  // Zero means no refusal is in force. Otherwise the value is a wall-clock time in nanoseconds
  // since the epoch.
  return until != 0 &&
         std::chrono::duration_cast<std::chrono::nanoseconds>(core_.clock_.WallNow().time_since_epoch()).count() <
             until;
}

// The running profile is looked at before the cache, since the cache may no longer hold it. In the
// cache the first profile with the session's id decides; an unknown id gives false.
bool Games::OffSessionLocked(const StateLock& lock, const Session* s) const {
  if (!s) return false;
  auto off = [](const CachedProfile& p) { return p.ID == "own" || xcfg::TravelHost(p.Config.text()); };
  if (s->profileID == "own") return true;
  if (s->cur && off(s->cur->prof)) return true;
  if (auto cache = core_.cache_->Current(lock)) {
    for (const auto* list : {&cache->Profiles, &cache->Mobile}) {
      for (const auto& p : *list) {
        if (p.ID == s->profileID) return off(p);
      }
    }
  }
  return false;
}

bool Games::UsedLocked(const StateLock& lock) {
  if (!up_.load()) return false;
  const Session* s = core_.sess_.get();
  // Without a session only the games-only mode can be using the channel, so it is asked instead.
  if (!s) return core_.gamesOnly().CarriesLocked(lock);
  return core_.conn_.state == ipc::state::kConnected && s->cur && s->cur->awg;
}

std::pair<std::string, int64_t> Games::PickInfo() {
  awg::Status st = core_.d_.AWG->Status();
  if (st.Selected.empty()) return {};
  for (const auto& s : st.Servers) {
    if (s.Selected && s.ID == st.Selected) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.RTT).count();
      // Rounds microseconds to the nearest millisecond: 12499 gives 12 and 12500 gives 13.
      return {s.Label, (us + 500) / 1000};
    }
  }
  return {};
}

bool Games::OwnedBy(const Session* s, bool* stored) {
  std::lock_guard lock(awgMu_);
  // Tells whether a configuration is stored, whoever owns the bridge, even if the answer about
  // ownership is false.
  if (stored) *stored = st_.cfg != nullptr;
  return s != nullptr && st_.sess.get() == s;
}

std::optional<ipc::ErrorInfo> Games::OffError() {
  std::lock_guard lock(awgMu_);
  if (core_.clock_.Now() >= st_.off) return std::nullopt;
  // The kinds of window are tested in turn, network first, then a requested wait; what remains is
  // reported as a refusal for the device.
  if (st_.offNet) {
    return ipc::ErrorInfo{"games_net",
                          "Нет связи с сервером канала для игр. Игры идут напрямую, интернет работает как обычно. "
                          "Служба попробует снова.",
                          "Канал для игр не отвечает"};
  }
  if (st_.offWait) {
    return ipc::ErrorInfo{
        "games_wait", "Сервер просит подождать. Игры идут напрямую, как без VPN. Служба попробует снова чуть позже.",
        "Канал для игр занят"};
  }
  return ipc::ErrorInfo{"games_off",
                        "Для этого устройства канал для игр сейчас не выдаётся. Игры идут напрямую, как без VPN. "
                        "Служба проверит позже.",
                        "Канал для игр недоступен"};
}

// Gives an owning session its missing tunnel from the stored configuration or, if there is none,
// by a fetch. The choice is made under the lock and acted on after it, because Resume takes awgMu_
// itself.
void Games::Ensure(const SessionPtr& s, const std::string& token) {
  if (token.empty()) return;
  bool resume = false, fetch = false;
  {
    std::lock_guard lock(awgMu_);
    if (!needLocked(s.get()) || st_.tok != token || st_.run) return;
    resume = st_.cfg != nullptr;
    fetch = !resume && !st_.fetching && mayAskLocked();
  }
  if (resume) Resume(s, token);
  if (fetch) Fetch(s, token);
}

void Games::NetworkAgain() {
  std::lock_guard lock(awgMu_);
  // Only a window caused by the network ends with a new network; a wait or a refusal from the
  // server stays in force.
  if (!st_.offNet) return;
  st_.off = {};
  st_.offNet = st_.offDir = false;
}

bool Games::BusyNow(base::Duration hold) {
  {
    std::lock_guard lock(awgMu_);
    if (!st_.sess) return false;
  }
  awg::Status st = core_.d_.AWG->Status();
  // GameIdle is looked at only once a game has been seen. With a hold of 30 seconds, a game idle
  // for 10 still counts as busy, while one idle for exactly 30 does not.
  return st.TCPActive > 0 || (st.GameSeen && st.GameIdle < hold);
}

AWGState Games::State() {
  std::lock_guard lock(awgMu_);
  // Returns a copy taken under the lock, though its configuration and key pointers still share
  // their objects with the original.
  return st_;
}

}  // namespace app
