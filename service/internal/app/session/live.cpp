// The live server switch: another server chosen while connected moves the running core over through its API, after
// the new server has answered through the probe inbound; the process, the tunnel and the filters stay up. When that
// is not possible the session reconnects, and when the new server does not answer it stays where it was.
#include <fmt/format.h>

#include "base/log.hpp"
#include "core/xcfg/build.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// How liveSwitchLocked ended: the core runs on the new server, the new server did not answer and
// the old one stays, a new core is needed, or the attempt was cancelled or its session or run is
// no longer the current one. liveSwitch acts on each.
enum SwitchCode : int { kSwitched = 0, kStayed = 1, kRestart = 2, kAbandoned = 3 };

constexpr std::string_view kSwitchRollbackLost =
    "откат смены сервера на ходу не прошёл — дальше правки с перезапуском ядра";

// The result points into `cache` and lives no longer than it, so a caller that drops the lock or
// the reference copies the profile. The main list is searched before the mobile one; null when
// neither has the id.
const CachedProfile* findCached(const SubCache& cache, const std::string& id) {
  for (const auto* list : {&cache.Profiles, &cache.Mobile}) {
    for (const auto& p : *list) {
      if (p.ID == id) return &p;
    }
  }
  return nullptr;
}

// Whether the pair allows a live switch at all.
bool switchable(const CachedProfile& running, const CachedProfile& target) {
  // "auto" is refused only as a target, "own" on either side.
  if (target.ID == "auto" || target.ID == "own" || running.ID == "own") return false;
  if (running.Balancer || target.Balancer) return false;
  if (xcfg::TravelHost(running.Config.text()) || xcfg::TravelHost(target.Config.text())) return false;
  // A move between the normal and the mobile list is not made live.
  return running.Mobile() == target.Mobile();
}

}  // namespace

// Picks the words for the log: the planner's reason first, then the message of a failed core
// command, and general words for anything else.
std::string LiveWhy(const base::Error& e) {
  if (auto reason = xcfg::LiveReason(e)) return *reason;
  if (e.Is(ErrLiveCommand)) return e.Message();
  // What failed before any plan: the configuration was not built, or not given the core's API.
  return "конфиг не собран";
}

// The configuration the running core would have for the target: its own options and endpoint, the new server and
// the program lists the session wants now, which a switch carries.
namespace {

// Works on its own copy and replaces only the three list fields, so the host table and the other
// options of the running core stay as they are.
xcfg::Options withLists(xcfg::Options o, const LiveKey& lists) {
  o.BypassProcesses = lists.Bypass();
  o.GameProcesses = lists.Games();
  o.GameRoute = lists.route;
  return o;
}

// Gives the target's configuration the endpoint and health port the running core already has, so
// that comparing it with the live state does not show them as changes.
base::Result<std::string> liveConfig(const Deps& d, const LiveRun& live, const xcfg::Options& opts,
                                     const CachedProfile& target, const LiveKey& lists) {
  auto built = d.Build(target.Config.text(), withLists(opts, lists));
  if (!built) return base::Fail(built.error());
  auto injected = d.Live->Inject(*built, live.ep, live.healthPort);
  if (!injected) return base::Fail(injected.error());
  return injected->config;
}

// Computes the step from the live state to the target. A failure here makes both callers fall back
// on a restart.
base::Result<xcfg::LivePlan> planFor(const Deps& d, const LiveRun& live, const xcfg::Options& opts,
                                     const xcfg::LiveState& state, const CachedProfile& target, const LiveKey& lists) {
  auto config = liveConfig(d, live, opts, target, lists);
  if (!config) return base::Fail(config.error());
  auto plan = xcfg::PlanLive(*config, state);
  if (!plan) return base::Fail(plan.error());
  // A plan without a main exit is treated as a refusal, even though the planner itself accepted
  // it.
  if (plan->Main.empty()) return base::Fail(xcfg::ErrLive("сторож нового сервера идёт не в его выход"));
  return plan;
}

}  // namespace

// Takes a server choice over for the running core. True means the choice is dealt with: posted as
// a request, already under way, or already in force. False means a live switch cannot serve it.
// The work on the core is done later by liveSwitch, which picks up `switchReq`.
bool Sessions::tryLiveSwitch(const std::shared_ptr<Session>& s, const std::string& id, const std::string& mode) {
  const Deps& d = core_.deps();
  std::shared_ptr<Run> r;
  CachedProfile target;
  LiveKey wanted;
  {
    StateLock lock(core_.mu_);
    CacheRef cache = core_.cache_->Current(lock);
    if (core_.sess_ != s || s->mode != mode || !s->connected.load() || core_.conn_.state != ipc::state::kConnected ||
        !s->cur || !s->cur->live || !cache) {
      return false;
    }
    r = s->cur;
    // `switchReq` is a choice still waiting; `switchTarget` is the one liveSwitch is carrying out
    // now.
    const bool underWay = !s->switchTarget.empty() || s->switchReq;
    if (id == r->prof.ID && id == s->profileID && !underWay) return true;
    // Going back to the running server while another switch is under way. With A running and B
    // being tried, choosing A cancels B and posts a request for A, which liveSwitch meets by
    // resetting the wanted profile, without touching the core.
    if (id == r->prof.ID) {
      if (s->switchCancel) s->switchCancel->Cancel();
      if (core_.conn_.switching) base::LogInfo("смена сервера отменена — остаёмся");
      core_.conn_.switching.reset();
      s->profileID = id;
      s->switchReq = std::make_shared<SwitchReq>(SwitchReq{id, r->prof.Name});
      core_.publishStatusLocked(lock);
      s->Kick(KickReason::kSwitch);
      return true;
    }
    if (s->switchReq && s->switchReq->id == id) return true;
    if (s->switchTarget == id) {
      // No newer choice waits, so the switch under way already does what is asked.
      if (!s->switchReq) return true;
      // The switch to this server is being cancelled for a newer choice, which this one replaces: the last choice
      // is the one carried out, never the one in between.
      s->switchReq = std::make_shared<SwitchReq>(SwitchReq{id, s->switchReq->name});
      // The request made above carries the name of the choice it replaces. With B under way, C
      // waiting and B chosen again, that is C's name, so B's own is put in when the cache has it.
      const CachedProfile* again = findCached(*cache, id);
      if (again) s->switchReq = std::make_shared<SwitchReq>(SwitchReq{id, again->Name});
      core_.conn_.switching = ipc::SwitchInfo{id, s->switchReq->name};
      core_.publishStatusLocked(lock);
      s->Kick(KickReason::kSwitch);
      return true;
    }
    const CachedProfile* found = findCached(*cache, id);
    if (!found || !switchable(r->prof, *found)) return false;
    // Copied because the checks below run without the lock and the found pointer belongs to the
    // cache.
    target = *found;
    wanted = coreKeyLocked(lock, *s);
  }
  // No state means an earlier rollback or removal failed and the core's contents are no longer
  // known; then only a restart will do.
  auto state = r->live->state.load();
  if (!state) return false;
  // A switch or a list edit may be changing the options on another thread: this check works on a copy.
  const xcfg::Options opts = r->live->Built().opts;
  // Without a refresh this judges by what the cache knows and does not wait for a look-up.
  // liveSwitchLocked asks again with one.
  if (!core_.hosts().liveHosts(base::Context::Background(), opts.ServerHosts, target.Config.text(), false).second) {
    base::LogInfo("смена сервера — с перезапуском ядра: адреса нового сервера нет в ядре или он сменился");
    return false;
  }
  // The plan is only a trial and is thrown away. liveSwitchLocked makes its own, since the state
  // may have changed by then.
  if (auto plan = planFor(d, *r->live, opts, *state, target, wanted); !plan) {
    base::LogInfo("смена сервера — с перезапуском ядра", {{"why", LiveWhy(plan.error())}});
    return false;
  }
  {
    StateLock lock(core_.mu_);
    // The checks above ran without the lock, so the session may have ended or received another run
    // meanwhile.
    if (core_.sess_ != s || s->cur != r || !s->connected.load()) return false;
    // Posting the request and cancelling the old switch happen under one lock, so the cancelled
    // one finds the newer request when it cleans up and leaves the shown target alone.
    s->switchReq = std::make_shared<SwitchReq>(SwitchReq{id, target.Name});
    if (s->switchCancel) s->switchCancel->Cancel();
    core_.conn_.switching = ipc::SwitchInfo{id, target.Name};
    core_.conn_.switchFailed.reset();
    core_.publishStatusLocked(lock);
  }
  s->Kick(KickReason::kSwitch);
  base::LogInfo("смена сервера на ходу", {{"profile", target.String()}});
  return true;
}

// Carries out one posted request. True, with `out` set, only when the core has moved to the new
// server; the other outcomes are dealt with here, by a note, a restart or a cleared status.
bool Sessions::liveSwitch(const std::shared_ptr<Session>& s, const std::shared_ptr<const SwitchReq>& req,
                          CachedProfile& out) {
  const Deps& d = core_.deps();
  // A child context, so that a newer choice can cancel this switch without ending the session.
  base::Context child = s->ctx.WithCancel();
  std::shared_ptr<Run> r;
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    // Compares the request object, not its id: a request that was replaced is dropped, even by one
    // for the same server.
    if (s->switchReq != req) return false;
    // Moves the choice from waiting to under way in one locked step, so tryLiveSwitch sees it in
    // one place or the other.
    s->switchReq = nullptr;
    r = s->cur;
    cache = core_.cache_->Current(lock);
    s->switchCancel = child;
    s->switchTarget = req->id;
  }
  // Runs on each return below, so that no cancelled or finished switch stays behind as the one
  // under way.
  struct Clear {
    Sessions& self;
    const std::shared_ptr<Session>& s;
    base::Context child;
    ~Clear() {
      {
        StateLock lock(self.core_.mu_);
        s->switchCancel.reset();
        s->switchTarget.clear();
      }
      child.Cancel();
    }
  } clear{*this, s, child};

  // Points into `cache`, which is held until the function returns.
  const CachedProfile* target = cache ? findCached(*cache, req->id) : nullptr;
  // The running server was chosen again: only the session's wishes are set back, and the core is
  // left as it is.
  if (r && r->prof.ID == req->id) {
    StateLock lock(core_.mu_);
    s->want = s->prefer = req->id;
    s->wantProf = r->prof;
    return false;
  }
  // Stays in force when the run has no live control or the target has left the cache.
  int code = kRestart;
  if (r && r->live && target) {
    {
      // Keeps list edits out for the whole switch; drainLists in another thread finds the lock
      // taken and leaves its flag set. The scope must end before the drainLists below, which takes
      // the same lock.
      std::lock_guard op(r->live->op);
      code = liveSwitchLocked(child, s, r, *target);
    }
    // Program-list changes that came while the switch held the edit lock, and the games channel after them.
    drainLists(s, r);
    followGames(s);
  }
  switch (code) {
    case kSwitched:
      s->pending.store(0);
      s->reloadNow.store(false);
      syncRun(s, false);
      out = *target;
      return true;
    // The target cannot be null here, since this code comes only from liveSwitchLocked, which is
    // called with one.
    case kStayed: switchStayed(s, r, *target); break;
    case kRestart:
      if (!s->Ended()) switchRestart(s, req->id);
      break;
    default: {
      StateLock lock(core_.mu_);
      // Clears the shown target only if it is still this one and no newer request waits. When C
      // has replaced B, the status already names C and must stay.
      if (core_.sess_ == s && !s->switchReq && core_.conn_.switching && core_.conn_.switching->profileId == req->id) {
        core_.conn_.switching.reset();
        core_.publishStatusLocked(lock);
      }
    }
  }
  static_cast<void>(d);
  return false;
}

// The caller holds `live.op`. The order is: add the new exits, route only the probe to them, check
// the server, move the rules, and remove the old exits last. A failure before the rules have moved
// is rolled back.
int Sessions::liveSwitchLocked(const base::Context& ctx, const std::shared_ptr<Session>& s,
                               const std::shared_ptr<Run>& r, const CachedProfile& target) {
  const Deps& d = core_.deps();
  const Timing& t = core_.timing();
  CachedProfile running;
  LiveKey wanted;
  {
    StateLock lock(core_.mu_);
    // The run may have been replaced while this thread waited for the edit lock.
    if (core_.sess_ != s || s->cur != r) return kAbandoned;
    running = r->prof;
    wanted = coreKeyLocked(lock, *s);
  }
  LiveRun& live = *r->live;
  auto state = live.state.load();
  if (!state || !switchable(running, target)) return kRestart;
  if (ctx.Ended()) return kAbandoned;
  if (!core_.hosts().liveHosts(ctx, live.opts.ServerHosts, target.Config.text(), true).second) {
    // A cancelled look-up also gives false; it must not be taken for a missing address and cause a
    // restart.
    if (ctx.Ended()) return kAbandoned;
    base::LogInfo("смена сервера — с перезапуском ядра: адреса нового сервера нет в ядре или он сменился");
    return kRestart;
  }
  // Reads `live.opts` directly because the edit lock is held; tryLiveSwitch, which does not hold
  // it, works on a copy.
  auto plan = planFor(d, live, live.opts, *state, target, wanted);
  if (!plan) {
    base::LogInfo("смена сервера — с перезапуском ядра", {{"why", LiveWhy(plan.error())}});
    return kRestart;
  }
  // Taken before the first change, so that the rollback has the rules the core runs now.
  const std::string before = state->RestoreRouting();
  // Rolls back first and looks for a cancel afterwards: a step that failed because of a newer
  // choice ends as abandoned, not as a restart.
  auto failed = [&](const char* step, const base::Error& why) -> int {
    liveRollback(s, r, before, plan->Added, kSwitchRollbackLost);
    if (ctx.Ended()) return kAbandoned;
    base::LogWarn("смена сервера на ходу не прошла — с перезапуском ядра", {{"step", step}, {"why", LiveWhy(why)}});
    return static_cast<int>(kRestart);
  };
  // The exits go in before the rules, which refer to them by tag.
  if (!plan->AddOutbounds.empty()) {
    if (auto added = d.Live->AddOutbounds(ctx.WithTimeout(t.LiveTimeout), live.ep, plan->AddOutbounds); !added) {
      return failed("ado", added.error());
    }
  }
  auto probeRouting = xcfg::ProbeRouting(*state, *plan);
  if (!probeRouting) return failed("adrules проверки", probeRouting.error());
  if (auto routed = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), live.ep, *probeRouting); !routed) {
    return failed("adrules проверки", routed.error());
  }
  // Silence from the new server is no fault of the core, so the old rules go back and the session
  // stays, without a restart.
  if (!checkServerWithin(ctx, live.probeAddr, t.SwitchCheck)) {
    liveRollback(s, r, before, plan->Added, kSwitchRollbackLost);
    return ctx.Ended() ? kAbandoned : kStayed;
  }
  if (auto routed = d.Live->Rules(ctx.WithTimeout(t.LiveTimeout), live.ep, plan->Routing); !routed) {
    return failed("adrules", routed.error());
  }

  // Stored only once the core has taken the final rules, because the next plan is computed against
  // this state.
  live.state.store(std::make_shared<const xcfg::LiveState>(plan->Next));
  live.SetBuilt(withLists(live.opts, wanted), target.Config.text());
  if (!plan->RemoveOutbounds.empty()) {
    // Uses the session's context, not the switch's: the core has already moved, and a cancel for a
    // newer choice must not interrupt the clean-up.
    if (auto removed = d.Live->RemoveOutbounds(s->ctx.WithTimeout(t.LiveTimeout), live.ep, plan->RemoveOutbounds);
        !removed) {
      // The core may still hold an exit that the stored state no longer lists. Without a state
      // later live edits are refused, but this switch still counts as done.
      live.state.store(nullptr);
      base::LogWarn("прежний выход не снят — дальше правки с перезапуском ядра", {{"why", removed.error()}});
    }
  }
  const std::string route = target.Mobile() ? "mobile" : "normal";
  const std::string reason = target.Mobile() ? "manual" : "";
  {
    StateLock lock(core_.mu_);
    r->prof = target;
    // The switch carried these lists along, so they count as applied. A change made after `wanted`
    // was read is left to drainLists.
    r->applied = wanted;
    r->liveFailed = false;
    r->games = wanted.route;
    s->profileID = s->want = s->prefer = target.ID;
    s->wantProf = target;
    // The run and the session are updated in any case, but the shared status belongs to the
    // current session alone.
    if (core_.sess_ == s) {
      core_.conn_.profileId = target.ID;
      core_.conn_.profileName = target.Name;
      core_.conn_.since = unixNow();
      core_.conn_.route = route;
      core_.conn_.routeReason = reason;
      core_.conn_.switching.reset();
      core_.conn_.switchFailed.reset();
      // A choice made during the switch is shown at once as the next target, in the same status
      // update.
      if (s->switchReq) core_.conn_.switching = ipc::SwitchInfo{s->switchReq->id, s->switchReq->name};
      core_.publishStatusLocked(lock);
    }
  }
  core_.setLastProfile(target.ID);
  touchMark(s, false);
  base::LogInfo("сервер сменён на ходу", {{"profile", target.String()},
                                          {"added", static_cast<int64_t>(plan->Added.size())},
                                          {"removed", static_cast<int64_t>(plan->Removed.size())}});
  return kSwitched;
}

// Puts the earlier rules back and removes the exits that were added. False means that failed and a
// restart has been asked for. Callers hold the edit lock.
bool Sessions::liveRollback(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r,
                            const std::string& routing, const std::vector<std::string>& added,
                            std::string_view lostLog) {
  const Deps& d = core_.deps();
  if (s->Ended()) return true;
  LiveRun& live = *r->live;
  // The session's context, because the switch's own may be the very thing that was cancelled. One
  // time limit covers both commands.
  auto ctx = s->ctx.WithTimeout(core_.timing().LiveTimeout);
  auto restored = d.Live->Rules(ctx, live.ep, routing);
  // The added exits go only after the old rules are back, so that no active rule still points at
  // them.
  if (restored && !added.empty()) restored = d.Live->RemoveOutbounds(ctx, live.ep, xcfg::TagsRequest(added));
  if (restored) return true;
  // A core that refused its routing has dropped every rule and would carry everything on its default exit:
  // only a new core brings the session's routing back.
  live.state.store(nullptr);
  // Set before the kick, so that the woken session already finds the flag.
  s->restartNow.store(true);
  s->Kick(KickReason::kRestart);
  base::LogWarn(lostLog, {{"why", restored.error()}});
  return false;
}

// Makes up to three probes within one overall limit. With a limit of 5 s and a probe timeout of 2
// s, two probes that time out leave 1 s for the third.
bool Sessions::checkServerWithin(const base::Context& ctx, const std::string& addr, base::Duration limit) {
  const auto deadline = core_.clock_.Now() + limit;
  for (int i = 0; i < 3 && !ctx.Ended(); ++i) {
    auto left = deadline - core_.clock_.Now();
    if (left <= base::Duration::zero()) break;
    auto res = probe(ctx, addr, std::min<base::Duration>(core_.timing().ProbeTimeout, left), 1);
    // A slow server has answered too, and that is enough to switch to it.
    if (res.Verdict == "ok" || res.Verdict == "slow") return true;
  }
  return false;
}

void Sessions::switchStayed(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r,
                            const CachedProfile& target) {
  bool save = false;
  std::shared_ptr<ipc::SwitchInfo> note;
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ != s) return;
    // When a newer request waits, the status already names its target and is kept.
    if (!s->switchReq) core_.conn_.switching.reset();
    core_.conn_.switchFailed = ipc::SwitchInfo{target.ID, target.Name};
    auto& settings = core_.settings_->Locked(lock);
    // The failed choice had been stored as the last profile; it goes back to the running one, so
    // that the setting names a server that works. Persist runs after the lock is released.
    if (settings.lastProfileId == target.ID && r) {
      settings.lastProfileId = r->prof.ID;
      save = true;
    }
    core_.publishStatusLocked(lock);
  }
  if (save) core_.settings_->Persist();
  base::LogInfo("новый сервер не ответил — остались на прежнем", {{"profile", target.String()}});
  // The note of the failed switch goes after a while, unless a newer one replaced it.
  core_.goSafe("switch-note", [this, s, target] {
    base::Timer note(core_.clock_, core_.timing().SwitchNote);
    // False means the session ended before the time was up; the note is then left alone.
    if (!base::Select(base::On(note.Fired(), [] { return true; }), base::On(s->ctx.Done(), [] { return false; }))) {
      return;
    }
    StateLock lock(core_.mu_);
    if (core_.sess_ == s && core_.conn_.switchFailed && core_.conn_.switchFailed->profileId == target.ID) {
      core_.conn_.switchFailed.reset();
      core_.publishStatusLocked(lock);
    }
  });
}

// Ends the live attempt in the status, then reconnects from a background task. The task holds the
// session itself, so its mode can still be read there.
void Sessions::switchRestart(const std::shared_ptr<Session>& s, const std::string& id) {
  {
    StateLock lock(core_.mu_);
    if (core_.sess_ == s) {
      core_.conn_.switching.reset();
      core_.publishStatusLocked(lock);
    }
  }
  core_.goSafe("switch-restart", [this, s, id] {
    static_cast<void>(Connect(ConnectRequest{.profileId = id, .mode = s->mode, .noLiveSwitch = true, .onlyThis = s}));
  });
}

}  // namespace app
