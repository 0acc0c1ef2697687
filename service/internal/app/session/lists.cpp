// Live edits of the program lists: a running core takes changed bypass and game lists through its API without
// dropping connections, or restarts when the change touches what cannot be edited live.
#include "base/log.hpp"
#include "base/text/strings.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

constexpr char kSep = '\0';

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += kSep;
    out += list[i];
  }
  return out;
}

std::vector<std::string> split(const std::string& joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  for (auto part : text::Split(joined, std::string_view(&kSep, 1))) out.emplace_back(part);
  return out;
}

// Game DNS rules are in the configuration for games that leave directly.
bool gameDNS(const Run& r, const LiveKey& k) { return r.gameDNS && !k.games.empty() && k.route != "vpn"; }
// Games carried through the VPN go over the games channel's bridge.
bool bridgeWanted(const LiveKey& k) { return !k.games.empty() && k.route == xcfg::kGameRouteVpn; }

}  // namespace

LiveKey LiveKey::Make(const std::vector<std::string>& bypass, const std::vector<std::string>& games,
                      const std::string& route) {
  LiveKey k{join(bypass), join(games), ""};
  if (!games.empty()) k.route = route;
  return k;
}

std::vector<std::string> LiveKey::Bypass() const { return split(bypass); }
std::vector<std::string> LiveKey::Games() const { return split(games); }

LiveKey Sessions::coreKeyLocked(const StateLock& lock, const Session& s) {
  const ipc::Settings& st = core_.settings_->Locked(lock);
  std::vector<std::string> games;
  if (st.gameMode && s.mode == ipc::mode::kTun && !core_.deps().Limits.NoGames) games = st.gameProcesses;
  return LiveKey::Make(st.bypassProcesses, games, st.gameRoute);
}

std::string Sessions::listsRestartLocked(const StateLock& lock, const Session& s, const Run& r) {
  LiveKey want = coreKeyLocked(lock, s);
  if (gameDNS(r, want) != gameDNS(r, r.applied)) return "dns";
  // The bridge is an outbound of its own, which no live edit adds or removes. Games newly routed through the VPN
  // restart a core built without it only when a configuration is held for it; otherwise a restart would only build
  // the same core again.
  if (r.awg && !bridgeWanted(want)) return "awg";
  if (!r.awg && bridgeWanted(want) && !bridgeWanted(r.applied) &&
      core_.games().RestartForBridgeLocked(lock, r.awgCan)) {
    return "awg";
  }
  return {};
}

bool Sessions::askRestartForListsLocked(const StateLock&, Session& s) {
  s.restartWhy = "games";
  return !s.restartNow.exchange(true);
}

void Sessions::restartKick(Session& s, bool first, const std::string& reason) {
  if (first) {
    if (reason == "awg") {
      base::LogInfo("игровой режим ставит или снимает мост AmneziaWG — перезапуск ядра");
    } else {
      base::LogInfo("игровой режим меняет DNS — перезапуск ядра");
    }
  }
  s.Kick(KickReason::kRestart);
}

void Sessions::SyncLists() {
  std::shared_ptr<Session> s;
  std::shared_ptr<Run> r;
  std::string reason;
  bool first = false;
  {
    StateLock lock(core_.mu_);
    s = core_.sess_;
    if (!s || !s->connected.load() || !s->cur) return;
    r = s->cur;
    reason = listsRestartLocked(lock, *s, *r);
    if (!reason.empty()) first = askRestartForListsLocked(lock, *s);
  }
  if (!reason.empty()) {
    restartKick(*s, first, reason);
    return;
  }
  if (r->live) {
    r->live->dirty.store(true);
    drainLists(s, r);
  }
  followGames(s);
}

void Sessions::followGames(const std::shared_ptr<Session>& s) {
  // Games routed through the VPN now, on a core without the bridge: the games channel fetches its configuration,
  // which then restarts the core with the bridge. A live switch that holds the edit asks once it has drained it.
  core_.games().AskLive(s);
}

bool Sessions::drainLists(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  // Edits coalesce: whoever holds the edit lock (a list edit or a live switch) drains the flag after it lets go.
  while (r->live->dirty.load()) {
    std::unique_lock op(r->live->op, std::try_to_lock);
    if (!op.owns_lock()) return false;
    if (r->live->dirty.exchange(false)) applyLists(s, r);
  }
  return true;
}

void Sessions::applyLists(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  const Deps& d = core_.deps();
  LiveKey want;
  std::string restart;
  bool first = false;
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ != s || s->cur != r) return;
    want = coreKeyLocked(lock, *s);
    restart = listsRestartLocked(lock, *s, *r);
    if (!restart.empty()) {
      first = askRestartForListsLocked(lock, *s);
    } else if (want == r->applied) {
      if (r->liveFailed) {
        r->liveFailed = false;
        core_.publishStatusLocked(lock);
      }
      return;
    }
  }
  if (!restart.empty()) {
    restartKick(*s, first, restart);
    return;
  }
  LiveRun& live = *r->live;
  std::string why = "ядром нельзя управлять";
  std::optional<xcfg::LivePlan> plan;
  if (auto state = live.state.load()) {
    xcfg::Options o = live.opts;
    o.BypassProcesses = want.Bypass();
    o.GameProcesses = want.Games();
    o.GameRoute = want.route;
    auto built = build(live.host, o);
    auto injected = built ? d.Live->Inject(*built, live.ep, live.healthPort) : base::Result<xray::Injected>();
    if (!built || !injected) {
      why = "конфиг не собран";
    } else if (auto planned = xcfg::PlanLive(injected->config, *state); !planned) {
      why = xcfg::LiveReason(planned.error()).value_or("конфиг не собран");
    } else if (planned->Outbounds()) {
      why = "списки меняют выходы";
    } else if (auto routed = d.Live->Rules(s->ctx.WithTimeout(core_.timing().LiveTimeout), live.ep, planned->Routing);
               !routed) {
      why = routed.error().Message();
      // The core drops its rules before it checks new ones: a refused edit would leave everything on the default
      // exit, the bypass, block and game rules gone. The rules it ran go back, or a new core brings them.
      liveRollback(s, r, state->RestoreRouting(), {},
                   "правила ядра после отказа в правке списков не вернулись — перезапуск ядра");
    } else {
      plan = std::move(*planned);
      live.state.store(std::make_shared<const xcfg::LiveState>(plan->Next));
      live.SetBuilt(std::move(o));
    }
  }
  {
    StateLock lock(core_.mu_);
    if (plan) {
      r->applied = want;
      r->liveFailed = false;
      r->games = want.route;
    } else {
      r->liveFailed = true;
    }
    if (core_.sess_ == s && s->cur == r) core_.publishStatusLocked(lock);
  }
  if (plan) {
    base::LogInfo("списки программ и игр применены на ходу", {{"games", want.games.empty() ? "off" : want.route}});
  } else {
    base::LogWarn("списки программ и игр на ходу не применены — применятся после переподключения", {{"why", why}});
  }
}

bool Sessions::SettingsPendingLocked(const StateLock& lock) {
  const auto& s = core_.sess_;
  if (!s || !s->connected.load() || !s->cur || core_.conn_.state != ipc::state::kConnected) return false;
  const Run& r = *s->cur;
  if (coreKeyLocked(lock, *s) == r.applied || s->reloadNow.load() || s->restartNow.load()) return false;
  return !listsRestartLocked(lock, *s, r).empty() || !r.live || r.liveFailed || !r.live->state.load();
}

}  // namespace app
