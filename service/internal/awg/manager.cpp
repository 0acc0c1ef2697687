// The games tunnel manager: a run's start and end, the tunnel set's updates, the bridge's paths and the check cycle.
#include "service/internal/awg/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"

namespace awg {
namespace {

// Two limits use this: startEntries looks at no more than the first 8 positions of the list, and
// Update lets removed tunnels drain only while fresh and draining ones together stay below 8.
constexpr size_t kMaxServers = 8;
constexpr int kBurstCount = 8;
constexpr auto kBurstGap = std::chrono::milliseconds(100);

struct Login {
  std::string user, pass;
};

// Makes a new bridge login for each run: the first 16 of 32 random bytes become the user and the
// last 16 the password, both in hex. The raw bytes are wiped once encoded.
base::Result<Login> credentials() {
  std::array<uint8_t, 32> raw{};
  if (auto r = crypto::RandomBytes(raw); !r) return base::Wrap("awg: случайные байты", r.error());
  Login l{text::Hex(crypto::ByteView(raw).first(16)), text::Hex(crypto::ByteView(raw).last(16))};
  crypto::Wipe(raw.data(), raw.size());
  return l;
}

}  // namespace

// Holds mu_ from start to end, and every step that can fail comes before st_ becomes 1. A failed
// start therefore leaves st_ at 0 with no bridge made. A null config needs no key, while a config
// whose list is empty fails in startEntries.
base::Status Manager::Start(const base::Context& ctx, const clientapi::AWGConfig* config,
                            std::shared_ptr<const Key> key, Options options) {
  std::lock_guard lock(mu_);
  // A run that is still stopping (st_ 2) counts as running too, so a restart has to wait until
  // Stop returns.
  if (st_ != 0) return base::Fail(std::string(ErrRunning.name()), ErrRunning);
  if (!options.listen) options.listen = physicalListener(false);
  auto login = credentials();
  if (!login) return base::Fail(login.error());
  // Port 0 lets the system choose a free port; the one it chose is read back below for proxy().
  auto ln = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0});
  if (!ln) return base::Fail(fmt::format("awg: мост: {}", reason(ln.error())));
  o_ = std::move(options);

  std::vector<EntryPtr> entries;
  if (config) {
    if (!key) return base::Fail("awg: нет ключа устройства");
    // Nothing is reused at a start, but mem_ outlives runs, so a server penalized in an earlier
    // run begins with that penalty.
    auto started = startEntries({o_.loop, o_.listen, o_.physical}, config->All(), *key, {}, mem_);
    if (!started) return base::Fail(started.error());
    entries = std::move(*started);
  }
  // The endpoint has to be read here, because the next statement moves the listener into the
  // server.
  Proxy proxy{(*ln)->LocalEndpoint(), login->user, login->pass};
  // pick and keep both lock mu_, which is not recursive. A server method that may call them, such
  // as retargetUDP, must therefore be called without mu_.
  srv_ = std::make_shared<server>(*o_.loop,
                                  server::Options{std::move(*ln), login->user, login->pass, [this] { return pick(); },
                                                  [this](const PathPtr& p, pathKind k) { return keep(p, k); }, o_.lim});
  runCtx_ = ctx.WithCancel();
  st_ = 1;
  // Update notes this number before it works without the lock and compares it afterwards. If it
  // noted 3 and a stop and a start made it 4, its tunnels belong to a run that is gone.
  ++gen_;
  tuns_ = std::move(entries);
  // No tunnel is selected until the first check cycle, so pick answers with the fallback, if there
  // is one, until then.
  sel_ = nullptr;
  choice_.sel = nullptr;
  key_ = std::move(key);
  proxy_ = proxy;
  lastSum_.reset();
  sumSeen_ = 0;
  // A new signal for each run, set before the task starts because loop takes its copy from here.
  done_ = base::Signal();
  srv_->start(runCtx_);
  tasks_ = std::make_unique<base::TaskGroup>();
  // The task's first step locks mu_, which is still held here, so no check begins before this
  // start has finished.
  tasks_->Go("awg-check", [this, c = runCtx_] { loop(c); });
  base::LogInfo("awg: мост запущен", {{"туннелей", tuns_.size()}, {"запасной путь", o_.fallback != nullptr}});
  return base::Ok();
}

// Works only on its arguments, so Update can call it without mu_. The result follows the order of
// the list, and a reused server yields the very same entry object. Servers that fail are logged
// and left out; the call fails only when no entry comes out at all.
base::Result<std::vector<Manager::EntryPtr>> Manager::startEntries(const RunParts& run,
                                                                   const std::vector<clientapi::AWGServer>& servers,
                                                                   const Key& key,
                                                                   const std::map<std::string, EntryPtr>& reuse,
                                                                   const Penalties& mem) {
  std::vector<EntryPtr> out;
  std::vector<std::string> seen;
  std::optional<base::Error> first;
  auto now = run.loop->clock().Now();
  // The limit is on positions, not on started tunnels: of 10 servers the last two are not looked
  // at, even if an earlier one failed or was a duplicate.
  for (size_t i = 0; i < servers.size() && i < kMaxServers; ++i) {
    const auto& s = servers[i];
    if (std::find(seen.begin(), seen.end(), s.ID) != seen.end()) continue;
    // Noted before the start is tried, so a second server with the same ID is skipped even when
    // the first one fails.
    seen.push_back(s.ID);
    if (auto it = reuse.find(s.ID); it != reuse.end()) {
      out.push_back(it->second);
      continue;
    }
    std::string name = s.Label.empty() ? fmt::format("№{}", i + 1) : s.Label;
    auto t = tunnel::Start(*run.loop, s, key, run.listen);
    if (!t) {
      base::LogWarn("awg: туннель к серверу не поднят", {{"сервер", name}, {"ошибка", t.error()}});
      if (!first) first = t.error();
      continue;
    }
    auto e = std::make_shared<Entry>();
    e->srv = s;
    e->tun = std::move(*t);
    e->name = name;
    e->h.id = s.ID;
    e->h.bornAt = now;
    // Counts as a kick, so a tunnel that is not up yet gets a full kickEvery before check kicks
    // it.
    e->lastKick = now;
    // The penalty comes back with the time it was set, not with the present time, so replacing a
    // tunnel does not renew it.
    if (auto m = mem.find(s.ID); m != mem.end()) e->h.pen = m->second.first, e->h.penAt = m->second.second;
    out.push_back(std::move(e));
  }
  // With several failures the first one is reported; the general message is for a list that gave
  // nothing to try.
  if (out.empty()) return base::Fail(first ? *first : base::Error("awg: нет серверов"));
  return out;
}

// Works in three steps: it notes the present set under mu_, starts the missing tunnels without it,
// then swaps the sets under mu_ if the run is still the same. updMu_ is held throughout, so a
// check cycle cannot remove drained entries in between.
base::Status Manager::Update(const clientapi::AWGConfig* config, std::shared_ptr<const Key> key) {
  std::unique_lock upd(updMu_);
  const std::vector<clientapi::AWGServer> all = config ? config->All() : std::vector<clientapi::AWGServer>{};
  std::map<std::string, EntryPtr> reuse;
  Penalties penalties;
  uint64_t gen;
  bool hadSel;
  const Entry* oldSel;
  RunParts run;
  {
    std::lock_guard lock(mu_);
    if (st_ != 1) return base::Fail(std::string(ErrNotRunning.name()), ErrNotRunning);
    gen = gen_;
    run = {o_.loop, o_.listen, o_.physical};
    hadSel = sel_ != nullptr;
    oldSel = sel_;
    // The penalties are written under the lock by the check cycle: the new tunnels start from a copy.
    penalties = mem_;
    // With another key nothing is reused, since the running tunnels were started with the old one.
    bool keysMatch = key && key_ && key->Public() == key_->Public();
    if (config && keysMatch) {
      // tuns_ holds draining entries as well, so a server that returns to the list unchanged gets
      // its old tunnel back instead of a new one.
      for (const auto& s : all) {
        for (const auto& e : tuns_) {
          if (e->srv.ID == s.ID && e->srv.SameTunnel(s)) reuse[s.ID] = e;
        }
      }
    }
  }
  std::vector<EntryPtr> fresh;
  if (config) {
    if (!key) return base::Fail("awg: нет ключа устройства");
    auto started = startEntries(run, all, *key, reuse, penalties);
    // Up to here the running set has not been touched, so an error leaves it as it was. That
    // includes a config with an empty list; only a null config drops every tunnel.
    if (!started) return base::Fail(started.error());
    fresh = std::move(*started);
  }
  auto isReused = [&](const EntryPtr& e) {
    return std::any_of(reuse.begin(), reuse.end(), [&](auto& kv) { return kv.second == e; });
  };

  std::vector<EntryPtr> closing, draining;
  int returned = 0, drainedNow = 0;
  std::shared_ptr<server> srv;
  {
    std::lock_guard lock(mu_);
    // The run ended while the tunnels were starting. Only the new ones are closed here: the reused
    // ones were in the old run's set, and its shutdown closes them.
    if (st_ != 1 || gen_ != gen) {
      for (auto& e : fresh) {
        if (!isReused(e)) e->tun->close();
      }
      return base::Fail(std::string(ErrNotRunning.name()), ErrNotRunning);
    }
    bool keysMatch = key && key_ && key->Public() == key_->Public();
    auto now = o_.loop->clock().Now();
    for (auto& e : tuns_) {
      if (std::find(fresh.begin(), fresh.end(), e) != fresh.end()) continue;
      bool listed =
          std::any_of(all.begin(), all.end(), [&](const clientapi::AWGServer& s) { return s.ID == e->srv.ID; });
      // Draining is for a server that left the list under the same key, is up and still carries
      // TCP or UDP flows. A server listed with changed settings is closed, as its replacement is
      // in fresh. The room counts too: with 6 fresh tunnels and 3 candidates, two drain (6+0 and
      // 6+1 are below 8) and the third is closed.
      bool mayDrain = config && keysMatch && !listed && e->h.up && fresh.size() + draining.size() < kMaxServers &&
                      flowsOn(e->tun) > 0;
      (mayDrain ? draining : closing).push_back(e);
    }
    {
      // A reused entry keeps its tunnel and takes over only these two fields. Its drain marks are
      // all cleared, otherwise the next check cycle could still remove a server that is back in
      // the list.
      for (const auto& s : all) {
        auto it = reuse.find(s.ID);
        if (it == reuse.end()) continue;
        auto& e = it->second;
        e->srv.Applied = s.Applied;
        e->srv.Label = s.Label;
        if (e->h.drain) ++returned;
        e->h.drain = false;
        e->drainAt.reset();
        e->dropDue = false;
        e->dropWhy.clear();
      }
    }
    for (auto& e : draining) {
      // The time is set only at the first update that drains the tunnel, so further updates do not
      // extend drainMax.
      if (!e->h.drain) {
        e->h.drain = true;
        e->drainAt = now;
        ++drainedNow;
      }
    }
    tuns_ = fresh;
    tuns_.insert(tuns_.end(), draining.begin(), draining.end());
    key_ = std::move(key);
    // sel_ is a bare pointer into the entries, so it must be chosen anew in the same locked
    // section that replaces tuns_.
    chooseLocked(now);
    srv = srv_;
  }
  if (!closing.empty()) {
    for (auto& e : closing) {
      // Only TCP flows are closed; the predicate leaves out UDP, which retargetUDP handles next.
      srv->closeWhere(
          [&](pathKind k, bool udp, const PathPtr& p) { return k == pathKind::kTunnel && !udp && p == e->tun; });
    }
    // Their UDP associations move to the new pick before the tunnels close under them.
    srv->retargetUDP();
    for (auto& e : closing) e->tun->close();
  }
  size_t started = std::count_if(fresh.begin(), fresh.end(), [&](const EntryPtr& e) { return !isReused(e); });
  if (!closing.empty() || started > 0 || drainedNow > 0 || returned > 0) {
    base::LogInfo("awg: туннели сменены", {{"туннелей", fresh.size()},
                                           {"новых", started},
                                           {"снято", closing.size()},
                                           {"выводится", draining.size()},
                                           {"вернулось", returned}});
  }
  // Has to be released before check, which tries this same mutex on this thread.
  upd.unlock();
  notify(hadSel, oldSel);
  // Reads the new tunnels at once instead of waiting for the task's next cycle.
  check();
  return base::Ok();
}

// Tells the owner of a change of the selection since a moment it noted: existence in either direction, then the
// selected entry.
void Manager::notify(bool hadSel, const Entry* oldSel) {
  // The callbacks are copied and then called without mu_, so they may use status() or proxy().
  // oldSel is only compared as an address and never followed, since its entry may be gone by now.
  std::function<void(bool)> onUp;
  std::function<void()> onPick;
  bool hasSel;
  const Entry* nowSel;
  {
    std::lock_guard lock(mu_);
    onUp = o_.OnUp;
    onPick = o_.OnPick;
    hasSel = sel_ != nullptr;
    nowSel = sel_;
  }
  // Gaining or losing a selection calls both callbacks; a move from one server to another calls
  // only OnPick. A check cycle gets here with checkMu_ held, so a callback must not call check,
  // Update or Stop, nor SetPrefer with a new id.
  if (hasSel != hadSel && onUp) onUp(hasSel);
  if (nowSel != oldSel && onPick) onPick();
}

void Manager::Stop() {
  // Every caller returns once the run is shut down, not only the first: a second one may start the next run.
  std::unique_ptr<base::TaskGroup> tasks;
  base::Signal done;
  {
    std::lock_guard lock(mu_);
    // Nothing to wait for: no run was started, or the last one is fully shut down.
    if (st_ == 0) return;
    runCtx_.Cancel();
    // Only the first caller gets the task group; later ones find it empty and wait on the signal
    // alone.
    tasks = std::move(tasks_);
    done = done_;
  }
  // Waits without mu_, because shutdown needs that lock several times before the signal fires.
  done.Wait();
  if (tasks) tasks->Wait();
}

// Runs on the check task, from the guard in loop. Setting st_ to 2 first turns away new updates
// and check cycles. The bridge closes before the tunnels that carry its flows, and the fields are
// cleared last.
void Manager::shutdown() {
  std::vector<EntryPtr> all;
  std::shared_ptr<server> srv;
  {
    std::lock_guard lock(mu_);
    st_ = 2;
    all = tuns_;
    srv = srv_;
  }
  // Taken before the clearing below, which drops the entries and the server whose counters it
  // reads.
  auto final = status();
  if (srv) srv->close();
  for (auto& e : all) e->tun->close();
  // The bridge stays set until a running check cycle has finished with it.
  { std::lock_guard wait(checkMu_); }
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section as the clearing, so a new Start cannot see half of the old
    // run. The fallback is dropped, while the penalties and the preferred id stay for the next
    // run.
    st_ = 0;
    srv_.reset();
    tuns_.clear();
    sel_ = nullptr;
    choice_.sel = nullptr;
    key_.reset();
    o_.fallback.reset();
    proxy_ = {};
  }
  base::LogInfo("awg: мост остановлен", {{"итог", final.String()}});
}

// Decides the path for a new flow. A selection alone is not enough: its tunnel must also be up,
// otherwise the flow takes the fallback, and without one the answer is a null path with kNone.
std::pair<PathPtr, pathKind> Manager::pick() {
  std::lock_guard lock(mu_);
  if (sel_ && sel_->h.up) {
    // Notes when a flow was last given to the selection; chooseLocked passes it on to the choosing
    // rules inside choice_.
    choice_.pickAt = o_.loop->clock().Now();
    return {sel_->tun, pathKind::kTunnel};
  }
  if (o_.fallback) return {o_.fallback, pathKind::kFallback};
  return {nullptr, pathKind::kNone};
}

// Any tunnel of the set that is up may keep its flows, not just the selected one; this is what
// lets a draining tunnel go on. A tunnel no longer in tuns_, or a fallback that has been replaced,
// gets false.
bool Manager::keep(const PathPtr& path, pathKind kind) {
  std::lock_guard lock(mu_);
  if (kind == pathKind::kTunnel) {
    return std::any_of(tuns_.begin(), tuns_.end(), [&](const EntryPtr& e) { return e->tun == path && e->h.up; });
  }
  return kind == pathKind::kFallback && path && path == o_.fallback;
}

// Counts TCP and UDP flows alike. The caller must hold mu_, since srv_ is read here.
int Manager::flowsOn(const std::shared_ptr<tunnel>& t) {
  if (!srv_) return 0;
  return srv_->count([&](pathKind k, bool, const PathPtr& p) { return k == pathKind::kTunnel && p == t; });
}

// The pointers lead into the entries themselves, so they show later changes, and they are good
// only while the entries live.
std::vector<entry*> Manager::viewLocked() const {
  std::vector<entry*> view;
  for (auto& e : tuns_) view.push_back(&e->h);
  return view;
}

// The rules work on the inner entry and sel_ points to the outer one, so the choice is translated
// both ways by address. When choose returns null, no entry matches and the selection is empty.
void Manager::chooseLocked(base::TimePoint now) {
  for (auto& e : tuns_) e->h.gameAgo = e->tun->gameAct().ago();
  // In an update sel_ may point to an entry that has just left tuns_; the list of closing tunnels
  // still keeps it alive.
  choice_.sel = sel_ ? &sel_->h : nullptr;
  entry* chosen = choose(viewLocked(), choice_, now, o_.tuning);
  sel_ = nullptr;
  for (auto& e : tuns_) {
    if (&e->h == chosen) sel_ = e.get();
  }
}

// Affects later answers of pick and keep only, and starts no check. Start overwrites all the
// options, so a fallback set before it does not last.
void Manager::SetFallback(PathPtr path) {
  std::lock_guard lock(mu_);
  o_.fallback = std::move(path);
}

void Manager::SetPrefer(std::string id) {
  bool run;
  {
    std::lock_guard lock(mu_);
    // Compared before the id is moved away. When stopped, the id is only stored and serves the
    // next run.
    run = choice_.prefer != id && st_ == 1;
    choice_.prefer = std::move(id);
  }
  if (run) check();
}

bool Manager::adapterChanged(const RunParts& run, const tunnel& t) {
  if (!run.physical) return false;
  auto found = run.physical();
  const uint32_t index = found ? found->Index : 0;
  // Index 0 means no adapter was found. A socket on 5 with 7 found needs a rebind. With equal
  // indexes the hole flag decides: on 5 with 5 found and no hole nothing changed, but a hole
  // there, or no hole when none was found, does.
  return index != t.bindIndex() || t.bindHole() == (index != 0);
}

void Manager::Rebind() {
  std::vector<EntryPtr> all;
  {
    std::lock_guard lock(mu_);
    all = tuns_;
    // Noted before the sockets are rebound, so that a drop that follows can be put down to the
    // rebind when its penalty is judged.
    rebindAt_ = o_.loop ? std::optional(o_.loop->clock().Now()) : std::nullopt;
  }
  for (auto& e : all) {
    if (auto r = e->tun->rebind(); !r) base::LogWarn("awg: перепривязка", {{"сервер", e->name}, {"ошибка", r.error()}});
  }
}

// Measures all tunnels that are up and not draining at the same time, each on its own thread, and
// blocks until the last one is done. A server without answers is missing from the result; a
// stopped manager gives an empty map.
std::map<std::string, base::Duration> Manager::MeasureRTT(const base::Context& ctx) {
  std::vector<EntryPtr> ups;
  {
    std::lock_guard lock(mu_);
    if (st_ != 1) return {};
    for (auto& e : tuns_) {
      if (e->h.up && !e->h.drain) ups.push_back(e);
    }
  }
  std::mutex mu;
  std::map<std::string, base::Duration> out;
  std::vector<std::thread> bursts;
  bursts.reserve(ups.size());
  for (auto& e : ups) {
    // The entry is captured by value, so an update may drop it from the set during the burst. The
    // rest is captured by reference, which holds because every thread is joined before the return.
    bursts.emplace_back([&, e] {
      auto r = e->tun->burstRTT(ctx, kBurstCount, kBurstGap);
      if (r.answers == 0) return;
      std::lock_guard lock(mu);
      out[e->srv.ID] = r.median;
    });
  }
  for (auto& t : bursts) t.join();
  return out;
}

void Manager::loop(const base::Context& ctx) {
  base::Duration every;
  {
    std::lock_guard lock(mu_);
    every = o_.checkEvery;
  }
  base::Signal done;
  {
    std::lock_guard lock(mu_);
    // The code works with a copy because a new Start may replace done_ as soon as shutdown has set
    // st_ to 0.
    done = done_;
  }
  // The run is shut down and its stop released on every way out: a check that throws ends the task, whose guard
  // logs it, and every Stop waits for this signal.
  struct End {
    Manager& m;
    base::Signal& done;
    ~End() {
      // An exception leaving a destructor would end the process, so both kinds are caught here.
      try {
        m.shutdown();
      } catch (const std::exception& e) {
        base::LogError("awg: сбой остановки моста", {{"panic", e.what()}});
      } catch (...) {
        base::LogError("awg: сбой остановки моста", {{"panic", "неизвестное исключение"}});
      }
      // Outside the try block, so that waiting Stop calls are released even when the shutdown
      // failed.
      done.Fire();
    }
  } end{*this, done};
  check();
  while (ctx.Sleep(every)) check();
}

// One cycle reads the tunnels without mu_, judges them and picks the selection under it, then does
// the socket and bridge work without it. checkMu_ keeps cycles from overlapping, as Update and
// SetPrefer run them on their callers' threads.
void Manager::check() {
  std::lock_guard cycle(checkMu_);
  std::vector<EntryPtr> copied;
  Tuning t;
  RunParts run;
  std::shared_ptr<server> srv;
  {
    std::lock_guard lock(mu_);
    if (st_ != 1) return;
    copied = tuns_;
    t = o_.tuning;
    run = {o_.loop, o_.listen, o_.physical};
    srv = srv_;
  }
  auto now = run.loop->clock().Now();
  struct Reading {
    liveness::Reading seen;
    rttStat rtt;
    tunnelStats stats;
  };
  std::vector<Reading> readings(copied.size());
  for (size_t i = 0; i < copied.size(); ++i) {
    auto st = copied[i]->tun->stats();
    if (st) {
      // Needs no mu_, since live is touched only here, under checkMu_. After a failed reading it
      // is not told anything.
      readings[i].seen = copied[i]->live.observe(now, t, *st);
      readings[i].stats = *st;
    }
    readings[i].rtt = copied[i]->tun->rttNow();
  }

  struct Act {
    EntryPtr e;
    bool probe = false, kick = false, close = false, was = false;
  };
  std::vector<Act> acts;
  bool anyChange = false, hadSel, hasSel;
  const Entry* oldSel;
  std::string released, chosenName;
  int64_t chosenMs = 0;
  {
    std::lock_guard lock(mu_);
    // Asked again because the run may have begun to stop while the statistics were read.
    if (st_ != 1) return;
    hadSel = sel_ != nullptr;
    oldSel = sel_;
    auto view = viewLocked();
    for (size_t i = 0; i < copied.size(); ++i) {
      auto& e = copied[i];
      // An update may have replaced this tunnel meanwhile; its reading is then dropped. Tunnels
      // added meanwhile wait for the next cycle.
      if (std::find(tuns_.begin(), tuns_.end(), e) == tuns_.end()) continue;
      Act a{e};
      a.was = e->h.up;
      e->h.up = readings[i].seen.up;
      e->h.rtt = readings[i].rtt;
      e->last = readings[i].stats;
      e->h.hole = e->tun->bindHole();
      if (a.was && !e->h.up) {
        e->h.lastDown = now;
        // The penalty is only scheduled here and judged after the delay, so a rebind noted in the
        // meantime can still be weighed.
        e->h.penDue = now + t.penaltyDelay;
      }
      if (lossEpisodeStep(e->h, now, t)) mem_[e->h.id] = {e->h.pen, e->h.penAt};
      // A tunnel that falls is kicked at once, and its TCP flows are closed if it stays down for
      // downGrace. With a grace of 10 s and a fall at 20, the first cycle from 30 on closes them.
      // downAt is then cleared, so this happens once per fall, and never for a tunnel that has not
      // been up yet.
      if (!a.was && e->h.up) {
        e->downAt.reset();
        e->tun->resetLoss();
        anyChange = true;
      } else if (a.was && !e->h.up) {
        e->downAt = now;
        a.kick = true;
        anyChange = true;
      } else if (!e->h.up && e->downAt && now - *e->downAt >= t.downGrace) {
        a.close = true;
        e->downAt.reset();
      }
      // The first reason found is kept. A draining tunnel that is down is not dropped for its age
      // or for having no flows, but only once its grace has run out.
      if (e->h.drain && !e->dropDue) {
        if (a.close) {
          e->dropDue = true, e->dropWhy = "не отвечает";
        } else if (e->h.up && e->drainAt && now - *e->drainAt >= t.drainMax) {
          e->dropDue = true, e->dropWhy = "верхний срок";
        } else if (e->h.up && flowsOn(e->tun) == 0) {
          e->dropDue = true, e->dropWhy = "соединений нет";
        }
      }
      if (!e->h.up && (!e->lastKick || now - *e->lastKick >= t.kickEvery)) a.kick = true;
      if (a.kick) e->lastKick = now;
      // Probes go out every second until there are minSamples measurements, then every rttEvery.
      // The liveness reading can ask for one at any time, even for a tunnel that is down.
      auto period = e->h.rtt.n < t.minSamples ? std::chrono::seconds(1) : t.rttEvery;
      if ((e->h.up && (!e->lastRTT || now - *e->lastRTT >= period)) || readings[i].seen.probe) {
        a.probe = true;
        e->lastRTT = now;
      }
      acts.push_back(a);
    }
    // A loop of its own, because the rule is given the whole view and all entries should hold this
    // cycle's readings by then.
    for (auto& e : tuns_) {
      if (e->h.penDue && *e->h.penDue <= now && resolvePenalty(view, e->h, rebindAt_, now, t)) {
        mem_[e->h.id] = {e->h.pen, e->h.penAt};
      }
    }
    chooseLocked(now);
    hasSel = sel_ != nullptr;
    // Taken and emptied in one step, so a release is logged once.
    released = std::exchange(choice_.relWhy, {});
    if (sel_ && sel_ != oldSel) {
      chosenName = sel_->name;
      chosenMs = std::chrono::duration_cast<std::chrono::milliseconds>(sel_->h.rtt.srtt).count();
    }
  }

  for (auto& a : acts) {
    if (a.probe) a.e->tun->probe();
    if (a.kick && adapterChanged(run, *a.e->tun)) {
      // A drop near a rebind has a local cause: the penalty rule reads rebindAt.
      {
        std::lock_guard lock(mu_);
        rebindAt_ = run.loop->clock().Now();
      }
      if (auto r = a.e->tun->rebind(); !r) {
        base::LogWarn("awg: перепривязка", {{"сервер", a.e->name}, {"ошибка", r.error()}});
      }
    } else if (a.kick) {
      a.e->tun->kick();
    }
    if (a.e->h.up != a.was) {
      if (a.e->h.up) {
        base::LogInfo("awg: туннель поднят, соединения игр — через AmneziaWG", {{"сервер", a.e->name}});
      } else {
        base::LogInfo(hasSel ? "awg: сервер AmneziaWG не отвечает, его соединения игр — через другой сервер"
                             : "awg: сервер AmneziaWG не отвечает, соединения игр — запасным путём",
                      {{"сервер", a.e->name}});
      }
    }
    if (a.close) {
      int n = srv->closeWhere(
          [&](pathKind k, bool udp, const PathPtr& p) { return k == pathKind::kTunnel && !udp && p == a.e->tun; });
      base::LogInfo("awg: туннель не ожил, TCP через него закрыты", {{"сервер", a.e->name}, {"соединений", n}});
    }
  }
  if (!chosenName.empty()) {
    base::LogInfo("awg: новые соединения игр — через этот сервер", {{"сервер", chosenName}, {"мс", chosenMs}});
  }
  if (!released.empty()) {
    base::LogInfo("awg: держание сервера снято, новые соединения игр уходят на лучший", {{"почему", released}});
  }
  if (anyChange) srv->retargetUDP();
  // With a tunnel selected, associations stuck on the fallback without answers may come back to one.
  if (hasSel) srv->rescueFallback(t.rescueAfter);

  // Draining tunnels that are due go, unless an update holds the set.
  if (std::unique_lock upd(updMu_, std::try_to_lock); upd.owns_lock()) {
    // The mutex is only tried: updMu_ comes before checkMu_ in the lock order, and this cycle
    // already holds the latter. Entries that are due keep their mark for a later cycle.
    std::vector<EntryPtr> gone;
    {
      std::lock_guard lock(mu_);
      // Both marks are looked at again under the lock, as an update may have brought the server
      // back since. The stable split keeps the order of the remaining tunnels.
      auto split = std::stable_partition(tuns_.begin(), tuns_.end(),
                                         [](const EntryPtr& e) { return !(e->h.drain && e->dropDue); });
      gone.assign(split, tuns_.end());
      tuns_.erase(split, tuns_.end());
    }
    for (auto& e : gone) {
      base::LogInfo("awg: выводимый туннель снят (сервера нет в ответе бота)",
                    {{"сервер", e->name}, {"почему", e->dropWhy}});
    }
    if (!gone.empty()) {
      int n = srv->closeWhere([&](pathKind k, bool udp, const PathPtr& p) {
        return k == pathKind::kTunnel && !udp &&
               std::any_of(gone.begin(), gone.end(), [&](const EntryPtr& e) { return p == e->tun; });
      });
      if (n > 0) base::LogInfo("awg: TCP выводимых туннелей закрыты", {{"соединений", n}});
      // Their UDP associations move before the tunnels close under them.
      srv->retargetUDP();
      for (auto& e : gone) e->tun->close();
    }
  }
  notify(hadSel, oldSel);
  logSummary(now, t.sumEvery);
}

void Manager::logSummary(base::TimePoint now, base::Duration every) {
  {
    std::lock_guard lock(mu_);
    // The lock is let go after this test because status() takes it itself.
    if (st_ != 1 || !srv_ || (lastSum_ && now - *lastSum_ < every)) return;
  }
  const Status s = status();
  const uint64_t started = s.TCPTunnel + s.UDPTunnel + s.TCPFallback + s.UDPFallback;
  bool first, news;
  {
    std::lock_guard lock(mu_);
    first = !lastSum_;
    // Compares totals of started flows: 12 then and 12 now writes nothing, 15 now writes the line.
    // The period starts anew in both cases.
    news = started != sumSeen_;
    lastSum_ = now;
    sumSeen_ = started;
  }
  // The first look of a run only sets the baseline; a quiet period writes nothing.
  if (!first && news) base::LogInfo("awg: итог моста", {{"итог", s.String()}});
}

std::pair<Proxy, bool> Manager::proxy() {
  std::lock_guard lock(mu_);
  return {proxy_, st_ == 1};
}

Status Manager::status() {
  std::lock_guard lock(mu_);
  Status s;
  s.Running = st_ == 1;
  s.Tunnel = !tuns_.empty();
  s.Up = sel_ != nullptr;
  // Before the first start there is no loop and so no clock.
  auto now = o_.loop ? o_.loop->clock().Now() : base::TimePoint{};
  for (auto& e : tuns_) {
    ServerStatus ss;
    ss.ID = e->srv.ID;
    ss.Label = e->srv.Label;
    ss.Name = e->name;
    ss.Up = e->h.up;
    ss.Selected = sel_ == e.get() && e->h.up;
    ss.Draining = e->h.drain;
    ss.RTT = e->h.rtt.srtt;
    ss.Jitter = e->h.rtt.rttvar;
    ss.Samples = e->h.rtt.n;
    ss.Loss = e->h.rtt.loss;
    ss.Penalty = e->h.penalty(now, o_.tuning);
    ss.NoAdapter = e->tun->bindHole();
    // This and the byte counts come from the last check cycle; the tunnel's statistics are not
    // read again here.
    ss.LastHandshake = e->last.LastHandshake;
    ss.RxBytes = e->last.Rx, ss.TxBytes = e->last.Tx;
    s.NoAdapter |= ss.NoAdapter;
    s.RxBytes += ss.RxBytes, s.TxBytes += ss.TxBytes;
    if (ss.Selected) s.Selected = ss.ID;
    s.Servers.push_back(ss);
  }
  // The selected server's last handshake; without one, the newest of all.
  for (const auto& ss : s.Servers) {
    // With handshakes at 100, 140 and 120 and no selection the result is 140; with the third
    // server selected it is 120.
    if (s.Selected.empty() ? ss.LastHandshake > s.LastHandshake : ss.Selected) s.LastHandshake = ss.LastHandshake;
  }
  if (srv_) {
    const auto& st = srv_->stats();
    s.TCPActive = srv_->tcpActive(), s.UDPActive = srv_->udpActive();
    s.TCPTunnel = st.tcpTunnel, s.TCPFallback = st.tcpFallback;
    s.UDPTunnel = st.udpTunnel, s.UDPFallback = st.udpFallback, s.UDPSwitched = st.udpSwitched;
    s.Refused = st.refused, s.AuthFailed = st.authFailed, s.DialFailed = st.dialFailed;
    s.Dropped = st.dropped, s.DroppedFrag = st.droppedFrag, s.UDPEvicted = st.udpEvicted;
    s.RefusedIPv6 = st.refusedBy[kRefusedIPv6], s.RefusedAddr = st.refusedBy[kRefusedAddr];
    s.RefusedTCPLimit = st.refusedBy[kRefusedTCPLimit], s.RefusedUDPLimit = st.refusedBy[kRefusedUDPLimit];
    s.RefusedPending = st.refusedBy[kRefusedPending];
    s.RefusedNoPath = st.refusedBy[kRefusedNoPath], s.RefusedCmd = st.refusedBy[kRefusedCmd];
    s.RefusedConns = st.refusedBy[kRefusedConns];
    s.DialResolve = st.dialBy[kDialResolve], s.DialTimeout = st.dialBy[kDialTimeout];
    s.DialRefused = st.dialBy[kDialRefused], s.DialOther = st.dialBy[kDialOther];
    if (auto ago = srv_->activity().ago()) s.GameSeen = true, s.GameIdle = *ago;
  }
  return s;
}

}  // namespace awg
