// Server pings: timed TCP connections to the servers' endpoints outside the tunnel, with a result store, one probe
// per endpoint however many ask for it at once, and the method profiles.ping.
#include <set>

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text/strings.hpp"
#include "core/health/ping.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxIDs = 256;
// Above this the whole store is dropped, not just its oldest entries.
constexpr size_t kMaxStored = 512;
// Probes at once within one PingProfiles call; each call makes its own queue.
constexpr size_t kSlots = 8;
// Maximum age of a stored full result that profiles.ping still accepts.
constexpr auto kFullFresh = 10s;

struct Target {
  std::string host;
  int port = 0;
  // Lower-cases the host so that spellings of one name share a probe: "Example.COM" with port 443
  // gives "example.com|443".
  std::string key() const { return text::AsciiLower(host) + "|" + std::to_string(port); }
};

// The distinct usable endpoints of a profile, in configuration order. An empty list makes
// PingProfiles leave the profile out of its answer, unless a stored result serves it.
std::vector<Target> pingTargets(const CachedProfile& p) {
  std::vector<Target> out;
  if (text::AsciiLower(p.Country) == "kg") return out;
  std::set<std::string> keys;
  for (const auto& o : exitOutbounds(p.Config.text())) {
    auto [host, port] = o.Endpoint();
    if (!usableEndpoint(host, port)) continue;
    Target t{host, port};
    if (keys.insert(t.key()).second) out.push_back(std::move(t));
  }
  return out;
}

// Lower is better; anything unknown ranks last, with "error".
int rank(const std::string& verdict) {
  if (verdict == "ok") return 0;
  if (verdict == "tls") return 1;
  if (verdict == "tcp") return 2;
  return 3;
}

ipc::PingResult convert(const std::string& id, const health::Result& r) {
  // A slow server still counts as reachable. A connect under a millisecond is shown as 1, so a
  // delay of "ok" is always positive and -1 stays free for failures.
  if (r.Verdict == "ok" || r.Verdict == "slow") return {id, std::max<int64_t>(r.TCPms, 1), "ok"};
  if (r.Verdict == "tcp" || r.Verdict == "tls") return {id, -1, r.Verdict};
  return {id, -1, "error"};
}

}  // namespace

// One probe in progress, shared by all who ask for the same key. `res` and `ok` are written before
// `done` fires and read by waiters only after it. `ok` stays false when the owner was cancelled.
struct Sessions::PingFlight {
  base::Signal done;
  health::Result res;
  bool ok = false;
};

// The first caller for a key probes, the others wait for its result. The second value is false
// when the caller's own context ended, and the result then means nothing.
std::pair<health::Result, bool> Sessions::pingTarget(const base::Context& ctx, const base::Queue<int>& slots,
                                                     const std::string& host, int port, bool full, bool bind) {
  const Deps& d = core_.deps();
  // Both flags are part of the key, as in "example.com|443|true|false": a quick probe is no answer
  // to a full one, nor one outside the tunnel's binding to one with it.
  const std::string key = Target{host, port}.key() + (full ? "|true" : "|false") + (bind ? "|true" : "|false");
  for (;;) {
    std::shared_ptr<PingFlight> flight;
    bool owner = false;
    {
      std::lock_guard lock(pingMu_);
      // Lookup and insertion happen under one lock, so two callers cannot both become the owner.
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<PingFlight>();
        owner = true;
      }
      flight = slot;
    }
    if (!owner) {
      bool done = base::Select(base::On(flight->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
      if (!done) return {{}, false};
      if (flight->ok) return {flight->res, true};
      continue;  // its owner went away: join a newer flight or probe again
    }
    // The flight is erased before the signal fires. The other way round, a waiter whose owner was
    // cancelled could loop back and find the same finished flight again. Both of the owner's
    // returns run this first.
    auto finish = [&] {
      {
        std::lock_guard lock(pingMu_);
        flights_.erase(key);
      }
      flight->done.Fire();
    };
    // Only the owner takes a slot; those waiting for its flight use none up.
    if (!slots.Push(ctx, 1)) {
      finish();
      return {{}, false};
    }
    const int tries = full ? 3 : 1;
    const base::Duration per = core_.timing().PingTimeout;
    // A limit for the whole probe: five times PingTimeout for a full ping of three tries, three
    // times for a quick one.
    auto probeCtx = ctx.WithTimeout((tries + 2) * per);
    net::LookupFunc lookup = d.DirectLookup ? d.DirectLookup(bind) : net::LookupFunc();
    net::DialFunc dial = [&d, bind](const base::Context& c, std::string_view, std::string_view address) {
      return d.DirectDial(c, address, bind);
    };
    health::Result r = health::TCPPing(probeCtx, dial, lookup, host, port, tries, per);
    probeCtx.Cancel();
    flight->res = r;
    // A probe interrupted by its caller would look like a dead server, so its result is not passed
    // on.
    flight->ok = !ctx.Ended();
    slots.TryPop();
    finish();
    return {r, flight->ok};
  }
}

// Answers from the store where it can, probes each remaining endpoint once, then gives each
// profile the best result among its endpoints. A profile without endpoints gets no entry, and
// without a dialer the map is empty.
std::map<std::string, ipc::PingResult> Sessions::PingProfiles(const base::Context& ctx,
                                                              const std::vector<CachedProfile>& profiles,
                                                              base::Duration maxAge, bool full) {
  const Deps& d = core_.deps();
  std::map<std::string, ipc::PingResult> out;
  if (!d.DirectDial) return out;
  const auto now = core_.clock_.Now();
  bool bind = false;
  {
    std::lock_guard lock(pingMu_);
    for (const auto& p : profiles) {
      auto it = pings_.find(p.ID);
      // A full result serves a quick request, but a quick one does not serve a full request.
      if (it != pings_.end() && now - it->second.at < maxAge && (it->second.full || !full)) {
        out[p.ID] = it->second.result;
      }
    }
  }
  {
    StateLock lock(core_.mu_);
    // A TUN core catches plain traffic: the session's, or the games-only mode's own.
    bind = (core_.sess_ && core_.sess_->mode == ipc::mode::kTun) || core_.gamesOnly().HasCoreLocked(lock);
  }

  // Probes go by endpoint, not by profile; `keysOf` leads back from a profile to the endpoints
  // whose results it shares.
  std::map<std::string, Target> targets;
  std::map<std::string, std::vector<std::string>> keysOf;
  for (const auto& p : profiles) {
    if (out.count(p.ID)) continue;
    auto& keys = keysOf[p.ID];
    for (auto& t : pingTargets(p)) {
      std::string key = t.key();
      targets.emplace(key, t);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }

  base::Queue<int> slots(kSlots);
  std::mutex resultsMu;
  std::map<std::string, health::Result> results;
  {
    // The workers write to locals of this function, so the group must be waited for before
    // `results` is read or goes out of scope.
    base::TaskGroup workers;
    for (const auto& [key, t] : targets) {
      workers.Go("ping", [&, key = key, t = t] {
        RecoverLog("ping", [&] {
          auto [r, ok] = pingTarget(ctx, slots, t.host, t.port, full, bind);
          if (!ok) return;
          std::lock_guard lock(resultsMu);
          results[key] = r;
        });
      });
    }
    workers.Wait();
  }

  std::lock_guard lock(pingMu_);
  if (pings_.size() > kMaxStored) pings_.clear();
  for (const auto& p : profiles) {
    if (out.count(p.ID)) continue;
    const auto& keys = keysOf[p.ID];
    if (keys.empty()) continue;
    // The starting value has the worst rank, so any known verdict replaces it. It is also the
    // answer when no probe finished, but then `found` stays false and nothing is stored.
    ipc::PingResult best{p.ID, -1, "error"};
    bool found = false;
    for (const auto& key : keys) {
      auto it = results.find(key);
      if (it == results.end()) continue;
      auto c = convert(p.ID, it->second);
      found = true;
      // Better verdict first, then shorter delay: endpoints with "tcp", "ok" 80 and "ok" 35 give
      // "ok" 35.
      if (rank(c.verdict) < rank(best.verdict) || (c.verdict == "ok" && best.verdict == "ok" && c.ms < best.ms)) {
        best = c;
      }
    }
    out[p.ID] = best;
    // `now` was taken before the probes, so the age of an entry includes the time they took.
    if (found && !ctx.Ended()) pings_[p.ID] = StoredPing{best, now, full};
  }
  return out;
}

// An empty `ids` means all servers. Otherwise the answer follows the order of the lists, main
// before mobile, not that of `ids`, and unknown IDs are skipped without an error.
std::optional<ipc::ErrorInfo> Sessions::ProfilesPing(const base::Context& ctx, const std::vector<std::string>& ids,
                                                     std::vector<ipc::PingResult>& results) {
  if (ids.size() > kMaxIDs) return ipc::ErrorInfo{"bad_params", "Слишком много серверов."};
  if (core_.backend().LongNow()) return ipc::ErrorInfo{"long_running", std::string(kLongMeasureText)};
  CacheRef cache;
  bool loggedIn = false;
  {
    StateLock lock(core_.mu_);
    cache = core_.cache_->Current(lock);
    loggedIn = core_.login_->LoggedIn(lock);
  }
  if (!cache) {
    if (!loggedIn) {
      return ipc::ErrorInfo{"no_subscription", "Вы ещё не вошли. Войдите через личный кабинет на сайте или бота."};
    }
    // Done without the state lock, since a download can take long.
    auto fetched = core_.cache_->Fetch(ctx);
    if (!fetched) return fetched.error();
    cache = *fetched;
  }
  std::vector<CachedProfile> list;
  for (const auto* part : {&cache->Profiles, &cache->Mobile}) {
    for (const auto& p : *part) {
      if (ids.empty() || std::find(ids.begin(), ids.end(), p.ID) != ids.end()) list.push_back(p);
    }
  }
  auto got = PingProfiles(ctx, list, kFullFresh, true);
  // Servers that got no entry are left out of the answer, so it can be shorter than the request.
  for (const auto& p : list) {
    if (auto it = got.find(p.ID); it != got.end()) results.push_back(it->second);
  }
  return std::nullopt;
}

}  // namespace app
