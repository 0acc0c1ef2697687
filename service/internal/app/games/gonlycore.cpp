// The games-only core: its ports, logins and configuration (the game programs to the bridge, everything else
// direct), its start and adapter wait, the check that the internet works through it, the watch until it must be
// replaced or has failed, the mode's IPv6 rule and the games-busy flag.
//
// The core step never stops the process itself: it leaves it in the run session's `cur`, whose owner stops it.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "core/health/socks.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/read.hpp"
#include "net/address.hpp"
#include "net/url/url.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/tunname.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// An attempt draws two ports together and drops both when they clash, so this bounds the pairs
// tried, not the single ports.
constexpr int kPortAttempts = 6;
constexpr size_t kLoginBytes = 16;
constexpr size_t kChangeBytes = 6;
constexpr int kBackendPort = 443;
constexpr uint32_t kOperUp = 1;
constexpr uint32_t kLoopbackType = 24;

// The host configuration when no idle configuration is run: everything direct.
constexpr std::string_view kStubHost =
    R"({"outbounds":[{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIPv4v6"}},)"
    R"({"tag":"block","protocol":"blackhole"}],"routing":{"rules":[{"type":"field","network":"tcp,udp",)"
    R"("outboundTag":"direct"}]}})";

// The service's OS word names the adapter; on Windows it is the platform's own name, as a session's adapter.
std::string tunName(std::string_view os) {
  // coreStep puts this name into the configuration and then polls for an adapter of the same name,
  // so both uses must come from here.
  if (os == "linux") return "orvanta0";
  if (os == "android") return "ov0";
  return kTunAdapter;
}

// An empty list gives no entries instead of one empty name. Otherwise empty lines are kept: "a\nb"
// gives a and b, while "a\n" gives a and an empty name.
std::vector<std::string> splitLines(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t at = 0;
  while (true) {
    size_t nl = list.find('\n', at);
    out.push_back(list.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// A global unicast IPv6 address (2000::/3) that is the machine's own: not 6to4 (2002::/16), not Teredo (2001:0::/32).
bool ownV6Address(std::string_view text) {
  auto ip = net::IpAddress::Parse(text);
  // Text that does not parse counts as no address, and an IPv4 address in mapped form does not
  // count as IPv6.
  if (!ip || !ip->IsV6() || ip->IsV4Mapped()) return false;
  auto b = ip->bytes();
  // The top three bits must be 001, so first bytes 0x20 to 0x3f pass. A link-local fe80:: address
  // gives 0xfe & 0xe0 = 0xe0 and is refused, as is a private fd00:: one.
  if ((b[0] & 0xe0) != 0x20) return false;
  // Both excluded prefixes begin with the byte 0x20, so an address such as 2a00:: is accepted
  // without looking further.
  if (b[0] != 0x20) return true;
  if (b[1] == 0x02) return false;
  // The third and fourth bytes matter here: 2001:db8:: has 0x0d in the third and passes, 2001:0:
  // has zeros in both and does not.
  return !(b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00);
}

}  // namespace

// One qualifying address on one adapter is enough, and an empty list gives false.
bool OwnIPv6From(const std::vector<adapters::Adapter>& list) {
  for (const auto& a : list) {
    if (a.operStatus != kOperUp || a.type == kLoopbackType) continue;
    // The tunnel adapter is up while the core runs; an address on it must not pass for the
    // machine's own, or the mode would lift its IPv6 block because of itself.
    if (a.name == "Orvanta VPN" || a.name == "orvanta0") continue;
    for (const auto& addr : a.unicast) {
      if (addr.v6 && ownV6Address(addr.ip)) return true;
    }
  }
  return false;
}

// A failed listing gives the same answer as a machine without IPv6 of its own.
bool MachineOwnIPv6() {
  auto list = adapters::List();
  return list && OwnIPv6From(*list);
}

bool GamesOnly::ownIPv6() { return core_.d_.OwnIPv6(); }

// The block is wanted only while the mode is on and the machine has no IPv6 of its own. The
// adapters are asked before the lock is taken, and not at all when `on` is false. The filters are
// applied again only on a change, so repeated calls are cheap to make.
void GamesOnly::v6(const std::shared_ptr<GonlyRun>& g, bool on) {
  const bool want = on && !ownIPv6();
  bool changed;
  {
    StateLock lock(core_.mu_);
    changed = g->v6block != want;
    g->v6block = want;
  }
  if (!changed) return;
  base::LogInfo("режим «только игры»: фильтр IPv6", {{"блок", want}});
  core_.sessions_->ApplyKillSwitch();
}

// Reads the last 20 lines of the core's output for the cause. Only a failure to create the adapter
// gets its own text; the other readings share the general one.
ipc::ErrorInfo GamesOnly::exitErr(const XrayProc& proc) {
  auto lines = proc.Tail(20);
  ExitReading reading = exitError(lines, core_.d_.OS, true);
  logExit(base::Level::Warn, "режим «только игры»: ядро остановилось", proc);
  return GamesCoreError(reading.err.code == "tun_failed" ? "Не создался сетевой адаптер." : "Ядро остановилось.");
}

// Tells whether the backend's host accepts a connection. It also answers true when the question
// cannot be put, with no dialer or no host name, so that a missing setup does not count against
// the core.
bool GamesOnly::dial(const std::shared_ptr<Session>& s, bool bound) {
  const Deps& d = core_.d_;
  if (!d.DirectDial) return true;
  // The configured base wins; one that is unset or only spaces gives way to the product's own.
  std::string base = d.API ? std::string(text::TrimSpace(d.API->Base)) : std::string();
  if (base.empty()) base = product::Get().apiBase;
  auto u = url::Parse(base);
  std::string host = u ? u->HostName() : std::string();
  if (host.empty()) return true;
  // A host with a colon in it is an IPv6 literal and needs brackets before the port: 2001:db8::1
  // becomes [2001:db8::1]:443.
  std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, kBackendPort)
                                                            : fmt::format("{}:{}", host, kBackendPort);
  auto conn = d.DirectDial(s->ctx.WithTimeout(core_.t_.ReachTimeout), address, bound);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

// 0 means the ordinary path works or the session has ended, 1 that neither path connects, 2 that
// only the bound dial does, which is the one result that blames the core. The ordinary path is
// tried first, so a working core costs a single connection.
int GamesOnly::verdict(const std::shared_ptr<Session>& s) {
  if (dial(s, false) || s->ctx.Ended()) return 0;
  return dial(s, true) ? 2 : 1;
}

// Asks twice with a pause between, and both answers must be 2: a sequence of 2 and then 0 is not
// bad. A session that ends during the pause gives false. The call blocks for the pause and up to
// four dials.
bool GamesOnly::bad(const std::shared_ptr<Session>& s) {
  if (verdict(s) != 2) return false;
  if (!s->ctx.Sleep(core_.t_.GamesOnlyConfirm)) return false;
  return verdict(s) == 2;
}

// An empty result means that the run ended or that the core is to be built again; an error in it
// means a failure. The last member is true only when the core ran but the internet was missing
// through it.
GamesOnly::CoreEnd GamesOnly::coreStep(const std::shared_ptr<GonlyRun>& g, const Games::Accounts& accounts) {
  const Deps& d = core_.d_;
  const Timing& t = core_.t_;
  std::shared_ptr<Run> handed;
  {
    StateLock lock(core_.mu_);
    // The exchange takes a handed core once, so another pass of this step for the same run starts
    // a core of its own.
    handed = std::exchange(g->pre, nullptr);
  }
  if (handed) return attach(g, handed);
  // The configuration and the later comparison in `watch` use this one copy, so an edit made
  // during the start is noticed once the watch begins.
  const std::string list = games();

  int health = 0, probe = 0;
  for (int i = 0; i < kPortAttempts; ++i) {
    auto a = d.FreePort(), b = d.FreePort();
    health = a ? *a : 0;
    probe = b ? *b : 0;
    // Two separate requests may return the same port, or the one the fallback uses. The pair 5000
    // and 5000 is dropped whole and drawn again.
    if (health != 0 && probe != 0 && health != probe && health != accounts.fallback->Port &&
        probe != accounts.fallback->Port) {
      break;
    }
    // Clearing both keeps a pair rejected on the last attempt from passing the test after the
    // loop.
    health = probe = 0;
  }
  if (health == 0) return {GamesCoreError("Нет свободного порта."), {}, false};

  xcfg::Options o;
  o.Mode = std::string(ipc::mode::kTun);
  o.TunName = tunName(d.OS);
  o.LogLevel = "warning";
  o.GameRoute = std::string(xcfg::kGameRouteVpn);
  o.GamesOnly = true;
  o.GameProcesses = splitLines(list);
  o.GameBridge = accounts.bridge;
  o.GameFallback = accounts.fallback;
  o.GeoIP = core_.sessions_->geoIP_;
  o.HealthSocksPort = health;
  // The logins are drawn anew at each start, so those of an earlier core do not fit this one.
  o.HealthSocksUser = randHex(kLoginBytes);
  o.HealthSocksPass = randHex(kLoginBytes);
  o.ProbeSocksPort = probe;
  o.ProbeSocksUser = randHex(kLoginBytes);
  o.ProbeSocksPass = randHex(kLoginBytes);

  // The run folder holds the configuration and the live-control socket.
  datadir::Dir dir{d.DataDir, {}};
  // The result is ignored because a missing folder shows up as a failed configuration write below,
  // which is reported.
  static_cast<void>(files::CreateDirs(dir.Run()));
  const std::string healthAddr =
      health::SocksAddrWithAuth(fmt::format("127.0.0.1:{}", health), o.HealthSocksUser, o.HealthSocksPass);
  std::optional<Idle> idle;
  LiveRefresh();
  // The idle configuration may still be absent after this; the core then starts from the stub host
  // and has no live control.
  if (LiveOn()) {
    const std::string probeAddr =
        health::SocksAddrWithAuth(fmt::format("127.0.0.1:{}", probe), o.ProbeSocksUser, o.ProbeSocksPass);
    idle = liveIdle(g, health, healthAddr, probeAddr, o);
  }
  // The returns between here and a started process call this, or the live control's endpoint would
  // stay taken. Without an idle configuration it does nothing.
  auto releaseLive = [&] {
    if (idle) d.Live->Release(idle->live->ep);
  };
  auto built = idle ? base::Result<std::string>(idle->config) : core_.sessions_->build(kStubHost, o);
  // Both kinds of configuration pass the same test: a core without the bridge would run without
  // carrying the games, so it is not started.
  if (!built || !xcfg::UsesGameBridge(*built)) {
    releaseLive();
    if (!built) {
      base::LogError("режим «только игры»: конфиг ядра не собран", {{"err", built.error()}});
    } else {
      base::LogError("режим «только игры»: в конфиге ядра нет моста");
    }
    return {GamesCoreError("Не удалось подготовить настройки."), {}, false};
  }
  const std::string path = dir.XrayGamesConfig();
  // The file holds the local logins, hence access for its owner only.
  if (auto written = datadir::WriteFileAtomic(path, *built, 0600); !written) {
    base::LogError("режим «только игры»: конфиг ядра не записан", {{"err", written.error()}});
    releaseLive();
    return {GamesCoreError("Не удалось записать настройки."), {}, false};
  }

  auto r = std::make_shared<Run>();
  r->games = std::string(xcfg::kGameRouteVpn);
  r->awg = true;
  r->cfgPath = path;
  r->healthAddr = healthAddr;
  {
    // The run and the mode's record are filled under one lock, so a reader finds the live control,
    // the idle configuration and its profile in agreement.
    StateLock lock(core_.mu_);
    if (idle) {
      r->live = idle->live;
      r->prof = idle->prof;
      r->skip = idle->skip;
      r->metricsAddr = idle->live->ep.StatsAddr();
      r->applied = core_.sessions_->coreKeyLocked(lock, *g->ss);
      g->live = idle->live;
      g->idle = idle->config;
      g->idleProf = idle->prof;
    } else {
      // Clears what an earlier core of this run may have left. StartAdopted needs a live control
      // and a non-empty idle configuration, so it declines such a core.
      g->live = nullptr;
      g->idle.clear();
    }
    g->compat.clear();
  }
  // The entry is recorded before the process starts, so a core is not left running without one if
  // the service dies in between. A failed record is only logged, and `change` then stays empty.
  if (d.Journal) {
    std::string id = "xray-" + randHex(kChangeBytes);
    state::Change change{id, std::string(state::kXrayProcess), d.XrayPath, {}, core_.clock_.WallNow()};
    if (auto recorded = d.Journal->Record(change); !recorded) {
      base::LogWarn("журнал изменений не записан", {{"err", recorded.error()}});
    } else {
      r->change = id;
    }
  }
  // The rule is set before the start, so that it already holds when the adapter appears.
  v6(g, true);

  auto proc = d.Runner->Start(path);
  // Nothing is in `cur` yet, so a failed start has no other owner to tidy up: the file, the
  // endpoint and the journal entry are taken back here.
  if (!proc) {
    static_cast<void>(files::RemoveFile(path));
    releaseLive();
    core_.sessions_->journalDone(r->change);
    base::LogError("режим «только игры»: ядро не запустилось", {{"err", proc.error()}});
    return {GamesCoreError(proc.error().Is(base::errc::kNotFound)
                               ? "Не найдены файлы программы: переустановите Orvanta VPN."
                               : ""),
            {},
            false};
  }
  r->proc = *proc;
  core_.sessions_->coreAdd(r);
  {
    StateLock lock(core_.mu_);
    // Once the run is in `cur`, the returns below leave the process, its endpoint and its journal
    // entry to the session's owner.
    g->ss->cur = r;
  }
  // From here on the configuration file goes with the step; the core stays for its owner to stop.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { static_cast<void>(files::RemoveFile(path)); }
  } removeAtEnd{path};
  const auto& ctx = g->ss->ctx;
  const XrayProc& p = *r->proc;

  // Without a lookup function there is no wait for the adapter, and the step goes straight to the
  // settling pause.
  if (d.TunLUID) {
    // This timer spans all the polls and sets the overall limit; `tick` is made anew for each
    // poll.
    base::Timer ready(core_.clock_, t.GamesOnlyReady);
    while (true) {
      auto [luid, found] = d.TunLUID(o.TunName);
      // An adapter found with a zero identifier is not usable yet and counts as missing.
      if (found && luid != 0) break;
      base::Timer tick(core_.clock_, t.GamesOnlyPoll);
      enum class W { kTick, kExit, kLate, kEnd };
      W w = base::Select(base::On(p.Done(), [] { return W::kExit; }), base::On(ready.Fired(), [] { return W::kLate; }),
                         base::On(ctx.Done(), [] { return W::kEnd; }), base::On(tick.Fired(), [] { return W::kTick; }));
      if (w == W::kExit) return {exitErr(p), {}, false};
      if (w == W::kLate) {
        base::LogWarn("режим «только игры»: адаптер не появился");
        return {GamesCoreError("Не появился сетевой адаптер."), {}, false};
      }
      if (w == W::kEnd) return {};
    }
  }
  {
    // One more poll interval catches a core that creates its adapter and exits right after.
    base::Timer settle(core_.clock_, t.GamesOnlyPoll);
    enum class W { kOn, kExit, kEnd };
    W w = base::Select(base::On(p.Done(), [] { return W::kExit; }), base::On(ctx.Done(), [] { return W::kEnd; }),
                       base::On(settle.Fired(), [] { return W::kOn; }));
    if (w == W::kExit) return {exitErr(p), {}, false};
    if (w == W::kEnd) return {};
  }
  // The check comes before the state turns to on, so a mode that cuts the machine off is not shown
  // as working first.
  if (bad(g->ss)) {
    ipc::ErrorInfo err{"games_core",
                       "Через игровой режим интернета нет, а напрямую он есть (возможно, включена общая точка "
                       "доступа или чужой VPN). Ядро остановлено. Игры идут напрямую, интернет работает как обычно. "
                       "Служба попробует снова.",
                       "Игровой режим остановлен: нет интернета через него"};
    return {std::move(err), {}, true};
  }
  {
    StateLock lock(core_.mu_);
    g->ranCore = true;
  }
  setState(g, "on", std::nullopt, true);
  StartCompat();
  base::LogInfo("режим «только игры»: включён", {{"games", static_cast<int64_t>(o.GameProcesses.size())}});
  // The lifetime is counted from here, so the adapter wait and the check do not add to the time
  // the core is said to have lived.
  return watch(g, r->proc, list, core_.clock_.Now());
}

// Runs until the core must go. An empty result stands for the run's own end or for a rebuild, in
// which case the state has been set to starting; failures carry an error and the time lived.
GamesOnly::CoreEnd GamesOnly::watch(const std::shared_ptr<GonlyRun>& g, const std::shared_ptr<XrayProc>& proc,
                                    const std::string& list, base::TimePoint began) {
  const Timing& t = core_.t_;
  const auto& ctx = g->ss->ctx;
  // The list the core carries: this one, until a session lowers the core it held with the lists of then.
  auto builtGames = [&] {
    StateLock lock(core_.mu_);
    return g->games;
  };
  {
    StateLock lock(core_.mu_);
    g->games = list;
  }
  auto lived = [&] { return core_.clock_.Now() - began; };
  auto noNet = [&] {
    return CoreEnd{ipc::ErrorInfo{"games_core",
                                  "Через игровой режим интернета нет, а напрямую он есть (возможно, включена общая "
                                  "точка доступа или чужой VPN). Ядро остановлено. Игры идут напрямую, интернет "
                                  "работает как обычно. Служба попробует снова.",
                                  "Игровой режим остановлен: нет интернета через него"},
                   lived(), true};
  };
  bool strike = false;
  // A bad check with no game running strikes; the second strike in a row stops the core.
  auto strikeStops = [&](std::unique_ptr<base::Timer>& watchTimer) {
    // While a session holds the core the dials are skipped and an earlier strike is forgotten.
    if (linked(g) || !bad(g->ss)) {
      strike = false;
      return false;
    }
    if (Busy()) {
      base::LogWarn(
          "режим «только игры»: через ядро нет интернета, но идёт игра — ядро не останавливаем, проверим снова");
      // A game in progress clears the strike, so after it two bad checks are needed again before
      // the core stops.
      strike = false;
    } else if (strike) {
      return true;
    } else {
      strike = true;
    }
    // Puts the recheck interval in place of the regular one, through the caller's own timer.
    watchTimer = std::make_unique<base::Timer>(core_.clock_, t.GamesOnlyRecheck);
    return false;
  };
  // An idle core whose system DNS changed takes the new one live, or is built again while no game is played.
  auto dnsRestarts = [&] {
    auto [stale, dns] = idleDNSStale(g);
    if (!stale) return false;
    IdleDNS refreshed = refreshIdleDNS(g, dns);
    // A change taken live needs nothing more, and one that was not taken waits for a later check
    // while a game is played. Otherwise the core is built again.
    if (refreshed == IdleDNS::kDone || (refreshed == IdleDNS::kNotDone && Busy())) return false;
    base::LogInfo("режим «только игры»: системный DNS сменился, на ходу не вышло — ядро простоя заново");
    setState(g, "starting", std::nullopt, false);
    return true;
  };

  auto watchTimer = std::make_unique<base::Timer>(core_.clock_, t.GamesOnlyWatch);
  std::unique_ptr<base::Timer> settle;
  // Stands in for the settling timer while none is pending, so the selection below keeps its
  // shape.
  const base::Signal never;
  enum class W { kWatch, kSettle, kPoke, kTick, kExit, kEnd };
  while (true) {
    // A new tick on each pass bounds the wait, so the tests after the switch run even when nothing
    // else happens.
    base::Timer tick(core_.clock_, t.GamesOnlyPoll);
    W w = base::Select(base::On(ctx.Done(), [] { return W::kEnd; }), base::On(proc->Done(), [] { return W::kExit; }),
                       base::On(watchTimer->Fired(), [] { return W::kWatch; }),
                       base::On(settle ? settle->Fired() : never, [] { return W::kSettle; }),
                       base::On(poke_, [] { return W::kPoke; }), base::On(tick.Fired(), [] { return W::kTick; }));
    switch (w) {
      case W::kEnd: return {};
      case W::kExit:
        if (linked(g)) {
          // The session that holds the core sees its end; the run waits for its own end.
          base::Select(base::On(ctx.Done(), [] {}), base::On(core_.ctx_.Done(), [] {}));
          return {};
        }
        return {GamesStoppedOn(exitErr(*proc)), lived(), false};
      case W::kWatch:
        // The regular timer is set before the strike check, which may replace it; the other order
        // would overwrite the recheck interval.
        watchTimer = std::make_unique<base::Timer>(core_.clock_, t.GamesOnlyWatch);
        if (strikeStops(watchTimer)) return noNet();
        if (dnsRestarts()) return {};
        break;
      case W::kSettle:
        v6(g, true);
        if (strikeStops(watchTimer)) return noNet();
        if (dnsRestarts()) return {};
        // Dropped once handled, so the branch goes back to the quiet signal until the next poke.
        settle.reset();
        break;
      case W::kPoke:
        // A new poke restarts the pause, so a burst of network changes leads to one check after
        // the last of them. The IPv6 rule is applied at once and again after the pause, as
        // addresses may come late.
        settle = std::make_unique<base::Timer>(core_.clock_, t.GamesOnlyNetSettle);
        v6(g, true);
        break;
      case W::kTick: break;
    }
    const bool held = linked(g);
    // While a session holds the core the channel is the session's, so its ownership is tested only
    // for a core that is not held.
    if (!held && !core_.games().OwnedBy(g->ss.get())) {
      ipc::ErrorInfo lost{"games_core",
                          "Канал для игр остановлен. Игры идут напрямую, интернет работает как обычно. Служба "
                          "попробует снова.",
                          "Игровой режим остановился"};
      return {std::move(lost), lived(), false};
    }
    ensureTunnel(g);
    // List edits during a session do not rebuild the core from here; once it is lowered, the
    // comparison uses the list it came back with.
    if (!held && games() != builtGames()) {
      base::LogInfo("режим «только игры»: список игр изменён — ядро заново");
      setState(g, "starting", std::nullopt, false);
      return {};
    }
  }
}

bool GamesOnly::BusyEnabled() const {
  const Deps& d = core_.d_;
  return d.AWG && !d.Limits.NoGamesChannel && !d.Limits.NoGames && !d.Limits.GamesByPackage;
}

// Publishes the flag when it changes, with at least AWGBusyGap between two publications. The first
// change goes out without delay.
void GamesOnly::BusyLoop() {
  const Timing& t = core_.t_;
  base::Duration next = t.AWGBusyIdle;
  std::optional<base::TimePoint> published;
  while (true) {
    base::Timer timer(core_.clock_, next);
    bool go = base::Select(base::On(core_.ctx_.Done(), [] { return false; }), base::On(busyWake_, [] { return true; }),
                           base::On(timer.Fired(), [] { return true; }));
    if (!go) return;
    const bool owner = core_.games().State().sess != nullptr;
    bool now = owner && core_.games().BusyNow(t.AWGBusyHold);
    // A change inside the gap is not lost: the stored flag keeps its old value, so a later round
    // finds the difference again.
    if (now != busy_.load() && (!published || core_.clock_.Now() - *published >= base::Duration(t.AWGBusyGap))) {
      busy_.store(now);
      core_.publishStatus();
      published = core_.clock_.Now();
    }
    // The quick interval stays while the flag is still set, so its fall is noticed soon after the
    // channel's owner has gone.
    next = owner || busy_.load() ? base::Duration(t.AWGBusyEvery) : base::Duration(t.AWGBusyIdle);
  }
}

}  // namespace app
