// The mobile route and restricted networks: the reachability check past the tunnel, one per network generation and
// shared by its callers for a short time, the flags it sets, and a session's steps onto the mobile route and back.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/reach/reach.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingFresh = std::chrono::seconds(180);
// Ceiling for the doubling in goMobile: an interval of 25 min becomes 50, then 60, and stays
// there.
constexpr auto kMobileEveryMax = std::chrono::hours(1);

}  // namespace

// One reachability check; `res` and `portal` are written before `done` fires and read only after it.
struct Sessions::ReachCall {
  base::Signal done;
  reach::Result res;
  uint64_t gen = 0;
  bool portal = false;
};

// Sorts by the pair of rank and time: answered servers by milliseconds, then unmeasured ones, then
// failed ones. With a at 40 ms, b unmeasured, c failed and d at 20 ms the order is d, a, b, c.
// Ties keep the list's order.
std::vector<CachedProfile> Sessions::orderByPing(const std::vector<CachedProfile>& list) {
  auto pings = pingSnapshot();
  auto key = [&](const CachedProfile& p) -> std::pair<int, int64_t> {
    auto it = pings.find(p.ID);
    if (it == pings.end()) return {1, 0};
    if (it->second.verdict == "ok") return {0, it->second.ms};
    return {2, 0};
  };
  std::vector<CachedProfile> out = list;
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

std::vector<reach::Server> Sessions::reachServers(const SubCache* cache) {
  std::vector<reach::Server> out;
  if (!cache) return out;
  std::vector<CachedProfile> main;
  for (const auto& p : cache->Profiles) {
    if (!p.CDN && !isTravel(p)) main.push_back(p);
  }
  // A server in Kyrgyzstan outside the main list (a travel one) keeps its address out of the check too.
  auto endpoints = endpointsFor(main);
  withoutKyrgyz(endpoints, cache->Profiles);
  for (const auto& e : endpoints) out.push_back(reach::Server{e.Host, static_cast<int>(e.Port), e.SNI, !e.NoTLS});
  return out;
}

// Hands out a call to wait on: the one running for this network, else a kept result younger than
// ReachTTL, else a new one. `force` skips only the kept result and still joins a running check.
// Null when no checker is configured.
std::shared_ptr<Sessions::ReachCall> Sessions::startReach(bool bind, bool force) {
  const Deps& d = core_.deps();
  if (!d.Reach) return nullptr;
  // Held while core_.mu_ is taken below, so the order is reachMu_ first; taking reachMu_ under the
  // state lock could deadlock.
  std::lock_guard lock(reachMu_);
  const uint64_t gen = reachGen_;
  if (reachRun_ && reachRun_->gen == gen) return reachRun_;
  if (!force && reachLast_ && reachLast_->gen == gen && core_.clock_.Now() - reachAt_ < core_.timing().ReachTTL) {
    return reachLast_;
  }
  std::vector<reach::Server> servers;
  {
    StateLock state(core_.mu_);
    servers = reachServers(core_.cache_->Current(state).get());
  }
  auto call = std::make_shared<ReachCall>();
  call->gen = gen;
  reachRun_ = call;
  core_.goSafe("reach", [this, call, bind, servers = std::move(servers)] { runReach(call, bind, servers); });
  return call;
}

void Sessions::runReach(const std::shared_ptr<ReachCall>& call, bool bind, const std::vector<reach::Server>& servers) {
  // Whatever happens to the check, its callers are released and the next check may start.
  struct Finish {
    Sessions& self;
    const std::shared_ptr<ReachCall>& call;
    bool keep = true;
    ~Finish() {
      {
        std::lock_guard lock(self.reachMu_);
        // After a network change a newer call may already stand here, and it must not be cleared
        // by the older one.
        if (self.reachRun_ == call) self.reachRun_ = nullptr;
        if (keep && call->gen == self.reachGen_) {
          self.reachLast_ = call;
          self.reachAt_ = self.core_.clock_.Now();
        }
      }
      // Fired last, after the result is complete and reachMu_ is released, so a woken caller can
      // take that lock at once.
      call->done.Fire();
    }
  } finish{*this, call};

  const Deps& d = core_.deps();
  const Timing& t = core_.timing();
  // The 2 s margin lets the checks reach their own timeout before the context cuts them off.
  base::Context ctx = core_.ctx_.WithTimeout(t.ReachTimeout + 2s);
  struct PortalSlot {
    base::Signal done;
    portal::Result res;
  };
  // Shared with the task, because an exception from the reachability check would leave this
  // function while the portal check is still writing.
  auto slot = std::make_shared<PortalSlot>();
  if (d.Portal) {
    core_.goSafe("portal-check", [slot, ctx, bind, timeout = t.ReachTimeout, portalCheck = d.Portal] {
      try {
        slot->res = portalCheck(ctx, bind, timeout);
      } catch (...) {
        // Fired before rethrowing, or the wait below would never end.
        slot->done.Fire();
        throw;
      }
      slot->done.Fire();
    });
  }
  call->res = d.Reach(ctx, servers, bind, t.ReachTimeout);
  if (d.Portal) slot->done.Wait();
  // A login page counts only if the reachability check did not find the network open.
  call->portal = slot->res.Verdict == "login" && call->res.Verdict != reach::verdict::kOpen;
  // A login page also blocks sites, so "restricted" here would wrongly set the restricted flag;
  // the verdict is changed before the flags are set from it.
  if (call->portal && call->res.Verdict == reach::verdict::kRestricted) {
    call->res.Verdict = std::string(reach::verdict::kOffline);
  }
  bool current = false;
  {
    std::lock_guard lock(reachMu_);
    // A result for an earlier network must not change the flags of the present one; its waiters
    // are still released.
    current = call->gen == reachGen_;
  }
  if (!current) {
    base::LogInfo("проверка мимо туннеля — по прошлой сети, итог не берём", {{"result", call->res.String()}});
    return;
  }
  if (d.Portal) {
    base::LogInfo("проверка мимо туннеля", {{"result", call->res.String()}, {"portal", slot->res.String()}});
  } else {
    base::LogInfo("проверка мимо туннеля", {{"result", call->res.String()}});
  }
  // A verdict that a connected normal server disproves is not kept for the next round: it would steer that round
  // without the marks the page shows with it.
  const bool restrictedKept = setRestricted(call->res.Verdict == reach::verdict::kRestricted);
  const bool blockedKept = setServersBlocked(call->res.Verdict == reach::verdict::kServers);
  // Both setters have run by now, so one refusal does not skip the other flag; either refusal
  // drops the result.
  finish.keep = restrictedKept && blockedKept;
  setPortalDetected(call->portal);
}

// Blocks until the check ends or ctx does. An empty string stands for no call or an ended context.
std::string Sessions::awaitReach(const base::Context& ctx, const std::shared_ptr<ReachCall>& call) {
  if (!call) return "";
  bool done = base::Select(base::On(call->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
  return done ? call->res.Verdict : "";
}

// For use after a wait: the network may have changed while the check ran.
bool Sessions::reachCurrent(const std::shared_ptr<ReachCall>& call) {
  if (!call) return false;
  std::lock_guard lock(reachMu_);
  return call->gen == reachGen_;
}

bool Sessions::reachPortal(const std::shared_ptr<ReachCall>& call) {
  return call && call->done.Fired() && call->portal;
}

// Never blocks; an unfinished check gives an empty string, and its result is not touched before
// `done` has fired.
std::string Sessions::reachDone(const std::shared_ptr<ReachCall>& call) {
  return call && call->done.Fired() ? call->res.Verdict : "";
}

// Drops only the kept result. A check still running goes on and may be kept when it ends.
void Sessions::forgetReach() {
  std::lock_guard lock(reachMu_);
  reachLast_ = nullptr;
}

// Raising the generation outdates the kept result and any running check together. The running one
// is not cancelled, but runReach discards its outcome.
void Sessions::NewNetwork() {
  {
    std::lock_guard lock(reachMu_);
    ++reachGen_;
    reachLast_ = nullptr;
  }
  setPortalDetected(false);
}

// Returns false only when turning the flag on was refused; runReach then does not keep the
// verdict. Status is published only on a real change.
bool Sessions::setRestricted(bool on) {
  StateLock lock(core_.mu_);
  // A normal server that carries the traffic shows that the network lets it through, whatever a check said.
  const bool refused = on && normalConnectedLocked(lock);
  if (refused) on = false;
  if (core_.restricted_ != on) {
    core_.restricted_ = on;
    core_.publishStatusLocked(lock);
  }
  return !refused;
}

bool Sessions::setServersBlocked(bool on) {
  StateLock lock(core_.mu_);
  const bool refused = on && normalConnectedLocked(lock);
  if (refused) on = false;
  if (core_.serversBlocked_ != on) {
    core_.serversBlocked_ = on;
    core_.publishStatusLocked(lock);
  }
  return !refused;
}

bool Sessions::normalConnectedLocked(const StateLock&) const {
  const auto& s = core_.sess_;
  return s && s->connected.load() && core_.conn_.state == ipc::state::kConnected && core_.conn_.route == "normal";
}

// False also when the candidate list is empty, or when every candidate is already marked broken
// for this session.
bool Sessions::canGoMobile(const std::shared_ptr<Session>& s) {
  CacheRef cache;
  std::string mode;
  {
    StateLock lock(core_.mu_);
    mode = core_.settings_->Locked(lock).mobileMode;
    cache = core_.cache_->Current(lock);
  }
  if (mode == ipc::mobile::kOff || !cache) return false;
  auto cands = mobileCands(*cache);
  return std::any_of(cands.begin(), cands.end(), [&](const CachedProfile& p) { return !s->broken.count(p.ID); });
}

void Sessions::goMobile(const std::shared_ptr<Session>& s) {
  s->forceMobile = true;
  // Set when the session had left the mobile route to try normal servers; they failed, so the wait
  // before the next try doubles.
  if (s->backFromMobile) {
    s->backFromMobile = false;
    base::Duration every = std::min<base::Duration>(s->mobileEvery.load() * 2, kMobileEveryMax);
    s->mobileEvery.store(every);
    base::LogInfo("обычные серверы не подключились — снова «Мобильный интернет»",
                  {{"следующая проверка через",
                    fmt::format("{}min", std::chrono::duration_cast<std::chrono::minutes>(every).count())}});
  } else {
    base::LogInfo("мобильная сеть пропускает только российские сайты — включаем «Мобильный интернет»");
  }
  pingMobile(s);
}

// Measures the mobile candidates so that they can be ordered by ping. With fewer than two there is
// nothing to order. The session's context ends the wait early, and it lasts 3 s at most.
void Sessions::pingMobile(const std::shared_ptr<Session>& s) {
  CacheRef cache;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
  }
  if (!cache) return;
  auto cands = mobileCands(*cache);
  if (cands.size() < 2) return;
  auto limit = std::min<base::Duration>(core_.timing().PingTimeout, 3s);
  static_cast<void>(PingProfiles(s->ctx.WithTimeout(limit), cands, kPingFresh, false));
}

void Sessions::OnMobileModeChanged() {
  StateLock lock(core_.mu_);
  const auto& s = core_.sess_;
  if (!s) return;
  // Set before the kick, so the woken session already sees that it must plan again.
  s->replan.store(true);
  s->Kick(KickReason::kRestart);
}

}  // namespace app
