// The probe plan: binding, the groups and what each fills.
#include "doctor/probe/plan.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "base/task.hpp"
#include "config/product.hpp"
#include "doctor/collect/proxyissues.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "doctor/probe/connect.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/probe/dns.hpp"
#include "doctor/probe/icmp.hpp"
#include "doctor/probe/ipv6tun.hpp"
#include "doctor/probe/reach.hpp"
#include "net/address.hpp"

namespace doctor::probe {
namespace {

// Shared by defaultRouteWorks and the probe past the provider's line, so that throughProviderLine
// compares both ways under the same limit.
constexpr auto kDefaultRouteTimeout = std::chrono::seconds(4);
constexpr uint32_t kIfTypePPP = 23;

bool uplinkUp(const collect::Adapter& a) { return a.Up && collect::isUplink(a); }

// One fitting address is enough. Link-local ones (169.254.x.x) do not count, since they lead
// nowhere beyond the local segment. An entry without a slash is parsed whole.
bool routableIPv4(const collect::Adapter& a) {
  for (const std::string& cidr : a.IPv4) {
    std::string_view host = std::string_view(cidr).substr(0, cidr.find('/'));
    auto ip = net::IpAddress::Parse(host);
    if (ip && ip->IsV4() && !ip->IsLinkLocal()) return true;
  }
  return false;
}

// Duplicates are told by their text, not by the parsed address. An IPv6 or unreadable value is
// passed over without being noted in taken.
void addIPv4Once(std::vector<std::string>& taken, const std::string& value, const std::function<void()>& take) {
  auto ip = net::IpAddress::Parse(value);
  if (!ip || !ip->IsV4()) return;
  if (std::find(taken.begin(), taken.end(), value) != taken.end()) return;
  taken.push_back(value);
  take();
}

// Runs one probe as its own task; a fault inside leaves its member empty.
void spawn(base::TaskGroup& g, const char* name, std::function<void()> fn) {
  // The comma expression gives the void probe a value for safe to return. The callers' lambdas
  // capture locals by reference, so a group must be waited for before those go out of scope.
  g.Go(name, [fn = std::move(fn)] { safe<bool>([&] { return fn(), true; }); });
}

// The tasks run at once without a lock: each writes a different member of s.Net, and the final
// Wait keeps the captured references valid until the last one has ended.
void internetGroup(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env, const collect::Options& options) {
  collect::NetResults& n = s.Net;
  base::TaskGroup g;
  spawn(g, "internet", [&] { n.Internet = probeInternet(ctx, env); });
  // Unbound probes already leave by the system's routes, so this would only repeat the internet
  // probe; ViaDefault then stays unset.
  if (env.bound) spawn(g, "default route", [&] { n.ViaDefault = defaultRouteWorks(ctx, env); });
  spawn(g, "http", [&] { n.HTTP = probeHTTP(ctx, env); });
  spawn(g, "captive", [&] { n.Captive = probeCaptive(ctx, env); });
  spawn(g, "clock", [&] { n.Clock = probeClock(ctx, env); });
  spawn(g, "gateways", [&] { n.Gateway = pingAll(ctx, env, gatewayTargets(s), "роутер", 4); });
  spawn(g, "public resolvers", [&] {
    n.PingNet = pingAll(ctx, env, {std::string(kRussianResolver), std::string(kGlobalResolver)}, "", 4);
  });
  if (options.Deep) spawn(g, "mtu", [&] { n.MTU = probeMTU(ctx, env, std::string(kGlobalResolver)); });
  spawn(g, "canaries", [&] { n.Canaries = probeCanaries(ctx, env); });
  spawn(g, "dns compare", [&] { n.DNS = probeDNS(ctx, env, probeOwnDomains(options), env.urls.ControlDomain); });
  spawn(g, "dns servers",
        [&] { n.AdapterDNS = probeDNSServers(ctx, env, adapterDNSTargets(s), env.urls.ControlDomain); });
  // The prefixes are moved into the task because the variable ends with this if, while the task
  // may run on until Wait. An empty list still starts the probe; only a missing tunnel or a
  // games-only run skips it.
  if (auto prefixes = ourTunIPv6(s); prefixes && !s.GamesOnly) {
    spawn(g, "ipv6 through the tunnel",
          [&, prefixes = std::move(*prefixes)] { n.IPv6 = probeIPv6Tun(ctx, env, prefixes); });
  }
  g.Wait();
}

void ownServersGroup(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env,
                     const collect::Options& options) {
  collect::NetResults& n = s.Net;
  base::TaskGroup g;
  spawn(g, "endpoints", [&] { n.Endpoints = probeEndpoints(ctx, env, options.Endpoints); });
  spawn(g, "own sites", [&] { n.OwnSites = probeOwnSites(ctx, env, probeOwnDomains(options)); });
  g.Wait();
  // Tells "no servers were given" from "servers were probed". It has to follow Wait, as the
  // endpoints task assigns the same member.
  if (options.Endpoints.empty()) n.Endpoints.reset();
}

}  // namespace

bool holdsDefault(const collect::Snapshot& s, const collect::Adapter& a) {
  for (const collect::Route& r : s.Routes) {
    if (r.IfIndex != a.Index) continue;
    auto p = net::Prefix::Parse(r.Dest);
    if (p && p->address().IsV4() && p->bits() <= 1) return true;
  }
  return false;
}

bool bindable(const collect::Adapter& a) {
  return uplinkUp(a) && routableIPv4(a) && (!a.Gateways.empty() || a.IfType == kIfTypePPP);
}

// The first fitting VPN in list order decides the label. The returned pointer leads into
// s.Adapters, so that list must not change while the pointer is in use.
std::pair<const collect::Adapter*, std::string> pickBind(const collect::Snapshot& s) {
  const collect::Adapter* vpn = nullptr;
  for (const collect::Adapter& a : s.Adapters) {
    std::string_view kind = collect::adapterKind(a);
    if (a.Up && (kind == "vpn" || kind == "ours") && holdsDefault(s, a)) {
      vpn = &a;
      break;
    }
  }
  if (vpn == nullptr) return {nullptr, ""};
  std::string label = collect::adapterKind(*vpn) == "ours" ? "Orvanta VPN" : collect::adapterLabel(*vpn);

  std::vector<const collect::Adapter*> candidates;
  for (const collect::Adapter& a : s.Adapters)
    if (bindable(a)) candidates.push_back(&a);
  // A VPN is in the way but nothing can be bound past it: the label alone goes back, and
  // bindProbes records it as ViaVPN.
  if (candidates.empty()) return {nullptr, label};
  // Stable, so that uplinks of equal metric keep their listed order: of two at 50, the first
  // listed is chosen.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const collect::Adapter* x, const collect::Adapter* y) { return x->Metric4 < y->Metric4; });
  return {candidates.front(), label};
}

std::vector<std::string> probeOwnDomains(const collect::Options& options) {
  std::vector<std::string> out;
  auto add = [&](const std::string& d) {
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  for (const std::string& d : options.OwnDomains) add(d);
  for (const std::string& d : product::Get().ownDomains) add(d);
  return out;
}

std::vector<DNSTarget> adapterDNSTargets(const collect::Snapshot& s) {
  std::vector<DNSTarget> out;
  std::vector<std::string> taken;
  for (const collect::Adapter& a : s.Adapters) {
    if (!uplinkUp(a)) continue;
    for (const auto* list : {&a.DNS, &a.DNSManual}) {
      for (const std::string& d : *list)
        addIPv4Once(taken, d,
                    [&] { out.push_back({.Adapter = a.Name, .Server = d, .Via = bindable(a) ? a.Index : 0}); });
    }
  }
  return out;
}

std::vector<DNSTarget> repairDNSTargets(const collect::Snapshot& s) {
  std::vector<DNSTarget> out = adapterDNSTargets(s);
  // A set of its own is enough: adapterDNSTargets yields IPv4 servers only, and this loop adds
  // only others, so the two cannot overlap.
  std::set<std::string> taken;
  for (const collect::Adapter& a : s.Adapters) {
    if (!uplinkUp(a)) continue;
    for (const std::string& d : a.DNSManual) {
      auto ip = net::IpAddress::Parse(d);
      if (ip && !ip->IsV4() && taken.insert(d).second)
        out.push_back({.Adapter = a.Name, .Server = d, .Via = bindable(a) ? a.Index : 0});
    }
  }
  return out;
}

std::vector<DNSTarget> nrptDNSTargets(const collect::Snapshot& s) {
  std::set<std::string> taken;
  // Reads the results of the adapter DNS probes, so those must be in s.Net before this is called;
  // otherwise their servers would be asked again.
  for (const collect::DNSServerProbe& p : s.Net.AdapterDNS) taken.insert(p.Server);
  std::vector<DNSTarget> out;
  for (const collect::NRPTRule& r : s.NRPT) {
    for (const std::string& server : r.Servers) {
      auto ip = net::IpAddress::Parse(server);
      // Compared and stored in the parsed address's own spelling. The insert comes last in the
      // condition, so only IPv4 servers enter the set. Via stays 0: these go by the environment's
      // binding.
      if (!ip || !ip->IsV4() || !taken.insert(ip->ToString()).second) continue;
      out.push_back({.Adapter = "NRPT", .Server = ip->ToString()});
    }
  }
  return out;
}

std::vector<std::string> gatewayTargets(const collect::Snapshot& s) {
  std::vector<std::string> out;
  for (const collect::Adapter& a : s.Adapters) {
    if (!uplinkUp(a)) continue;
    // The output list doubles as the list of values already taken, so the callback has nothing
    // left to do.
    for (const std::string& g : a.Gateways) addIPv4Once(out, g, [] {});
  }
  return out;
}

void bindProbes(collect::Snapshot& s, NetEnv& env) {
  auto [adapter, label] = pickBind(s);
  platformNet(s, env, adapter);
  // Set after platformNet, so that the caller's destination guard holds on whatever dialer that
  // call leaves behind.
  if (env.denyDest) env.dialer.deny = env.denyDest;
  // A chosen adapter is not enough: if platformNet left the environment unbound, the probes still
  // go through the VPN and are recorded that way.
  if (adapter != nullptr && env.bound) {
    s.Net.BoundIf = adapter->Name;
  } else if (!label.empty()) {
    s.Net.ViaVPN = label;
  }
}

const collect::Adapter* providerLine(const collect::Snapshot& s) {
  // The way the unbound probes leave by: the most specific IPv4 default route of an up adapter, then the lowest
  // metric of route and interface. Two adapters alike leave it unknown.
  const collect::Adapter* route = nullptr;
  int routeBits = -1;
  uint64_t routeMetric = 0;
  bool tie = false;
  for (const collect::Route& r : s.Routes) {
    auto p = net::Prefix::Parse(r.Dest);
    if (!p || !p->address().IsV4() || p->bits() > 1) continue;
    // Routes of adapters that are down or not listed are passed over, as traffic cannot leave by
    // them.
    auto a = std::find_if(s.Adapters.begin(), s.Adapters.end(),
                          [&](const collect::Adapter& x) { return x.Up && x.Index == r.IfIndex; });
    if (a == s.Adapters.end()) continue;
    int bits = p->bits();
    // Added in 64 bits, so that two large metrics cannot wrap round to a small sum and win.
    uint64_t metric = uint64_t{r.Metric} + a->Metric4;
    // Length goes before metric: a /1 route with a sum of 50 beats a /0 route with 5. Among equal
    // lengths the lower sum wins.
    if (route == nullptr || bits > routeBits || (bits == routeBits && metric < routeMetric)) {
      route = &*a;
      routeBits = bits;
      routeMetric = metric;
      // A better route makes an earlier tie between worse ones meaningless. Below, both halves on
      // one adapter with the same sum are no tie, since they lead the same way.
      tie = false;
    } else if (bits == routeBits && metric == routeMetric && &*a != route) {
      tie = true;
    }
  }
  if (route == nullptr || tie) return nullptr;
  bool tunnel = route->RASLine == "l2tp" || route->RASLine == "pptp";
  if (route->IfType != kIfTypePPP || route->RAS != "vpn" || !tunnel) return nullptr;
  // Nothing on top of the line: no session of ours, no other VPN that the binding would pass.
  for (const collect::Adapter& a : s.Adapters) {
    // The line itself is skipped, as it may count as a VPN too. A tunnel of ours rules the line
    // out just by being up; another VPN does so only when it holds an IPv4 default.
    if (&a == route || !a.Up) continue;
    std::string_view kind = collect::adapterKind(a);
    if (kind == "ours" || (kind == "vpn" && holdsDefault(s, a))) return nullptr;
  }
  return route;
}

void throughProviderLine(const base::Context& ctx, collect::Snapshot& s, NetEnv& env) {
  if (!env.bound) return;
  const collect::Adapter* line = providerLine(s);
  if (line == nullptr) return;
  // The copy keeps the binding and changes only the time limit; env itself stays as it is until
  // both answers are in.
  NetEnv past = env;
  past.dialer.timeout = kDefaultRouteTimeout;
  // Each flag is written by one task and read after Wait. A probe that faults leaves its flag
  // false, which counts as no answer.
  bool pastWorks = false, throughWorks = false;
  {
    base::TaskGroup g;
    spawn(g, "past the line", [&] {
      auto probes = probeInternet(ctx, past);
      pastWorks = std::any_of(probes.begin(), probes.end(), [](const TCPProbe& p) { return p.OK; });
    });
    spawn(g, "through the line", [&] { throughWorks = defaultRouteWorks(ctx, env); });
    g.Wait();
  }
  // If the bound way works, the binding is right; if neither works, nothing speaks for the line.
  // In both cases the binding stays.
  if (pastWorks || !throughWorks) return;
  // Must come before the call below, which returns at once while DialUp is empty.
  s.Net.DialUp = line->Name;
  unbindForLine(s, env);
}

void unbindForLine(collect::Snapshot& s, NetEnv& env) {
  if (s.Net.DialUp.empty()) return;
  // A new dialer drops the binding and keeps only the time limit. The guard is lost with the old
  // one, so it is put back from denyDest after platformNet; a deny set on the dialer alone is not
  // carried over.
  env.dialer = ProbeDialer{.timeout = env.dialer.timeout};
  env.resolver.reset();
  env.bound = false;
  platformNet(s, env, nullptr);
  if (env.denyDest) env.dialer.deny = env.denyDest;
  s.Net.BoundIf.clear();
}

// The order matters: throughProviderLine does nothing unless bindProbes has bound the environment
// first.
void bindAsTheRun(const base::Context& ctx, collect::Snapshot& s, NetEnv& env) {
  bindProbes(s, env);
  throughProviderLine(ctx, s, env);
}

void netProbes(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env, collect::Progress& progress,
               const std::string& boundIf, const collect::Options& options) {
  base::TaskGroup groups;
  groups.Go("internet group", [&] {
    // The fault is caught inside, so that the progress step below is reported in any case.
    safe<bool>([&] { return internetGroup(ctx, s, env, options), true; });
    progress.step(collect::kStepInternet);
  });
  groups.Go("own servers group", [&] {
    safe<bool>([&] { return ownServersGroup(ctx, s, env, options), true; });
    progress.step(collect::kStepOwnServers);
  });
  groups.Go("tunnel group", [&] {
    safe<bool>([&] {
      // A SOCKS address wins over a check function; with neither, Tunnel is left as it was.
      if (!options.TunnelSocks.empty()) {
        s.Net.Tunnel = probeTunnel(ctx, env, options.TunnelSocks);
      } else if (options.TunnelCheck) {
        s.Net.Tunnel = probeTunnelVia(ctx, options.TunnelCheck);
      }
      return true;
    });
    progress.step(collect::kStepTunnel);
  });
  groups.Go("servers group", [&] {
    s.Net.Deep = safe<std::optional<collect::DeepProbe>>([&] { return probeDeep(ctx, env, boundIf, options); }).first;
    progress.step(collect::kStepServers);
  });
  groups.Wait();
  // A tunnel that carries nothing is told apart by its servers' direct steps, which the endpoint probe has mostly
  // made by now.
  if (s.Net.Tunnel) {
    // Runs after all groups, since it reads the endpoint results and adds to the tunnel's. Without
    // endpoint results it is given an empty list.
    safe<bool>([&] {
      const auto& profiles = options.ServerCheck ? options.ServerCheck->Profiles : options.Profiles;
      tellServerStep(ctx, env, *s.Net.Tunnel, withoutKyrgyz(profiles, options.TunnelServers),
                     s.Net.Endpoints ? *s.Net.Endpoints : std::vector<collect::EndpointProbe>{});
      return true;
    });
  }
}

bool defaultRouteWorks(const base::Context& ctx, const NetEnv& env) {
  // Replacing the dialer whole removes the binding in the copy, while the guard is passed on. One
  // target that answers is enough.
  NetEnv direct = env;
  direct.dialer = ProbeDialer{.timeout = kDefaultRouteTimeout, .deny = env.denyDest};
  auto probes = probeInternet(ctx, direct);
  return std::any_of(probes.begin(), probes.end(), [](const TCPProbe& p) { return p.OK; });
}

void afterBothProbes(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env) {
  std::vector<std::string> addrs;
  for (const collect::ProxyTarget& t : collect::proxyProbeTargets(s)) addrs.push_back(t.addr());
  s.Net.Proxies = safe<std::vector<collect::ProxyProbe>>([&] { return probeProxies(ctx, env, addrs); }).first;
  std::vector<DNSTarget> nrpt = nrptDNSTargets(s);
  // The proxy results are already stored by now, so leaving here skips only the NRPT servers.
  if (nrpt.empty()) return;
  auto probes = safe<std::vector<collect::DNSServerProbe>>([&] {
                  return probeDNSServers(ctx, env, nrpt, env.urls.ControlDomain);
                }).first;
  // Appended, so that the adapters' own results stay in front.
  s.Net.AdapterDNS.insert(s.Net.AdapterDNS.end(), probes.begin(), probes.end());
}

// The environment is taken by value, so binding it here does not touch the caller's. AdapterDNS
// must be filled before afterBothProbes, which uses it to leave out servers already asked.
void repairProbes(const base::Context& ctx, collect::Snapshot& s, NetEnv env) {
  bindAsTheRun(ctx, s, env);
  s.Net.AdapterDNS = safe<std::vector<collect::DNSServerProbe>>([&] {
                       return probeDNSServers(ctx, env, repairDNSTargets(s), env.urls.ControlDomain);
                     }).first;
  afterBothProbes(ctx, s, env);
}

// Works with a bound or an unbound environment, since defaultRouteWorks puts its own unbound
// dialer in place.
void repairRouteProbe(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env) {
  s.Net.ViaDefault = safe<bool>([&] { return defaultRouteWorks(ctx, env); }).first;
}

collect::NetworkHalf networkHalf(net::LookupFunc lookup) { return networkHalfIn(newNetEnv(std::move(lookup))); }

collect::NetworkHalf networkHalfIn(NetEnv base) {
  // Both steps of one run share its environment: the proxy probes leave by the same binding.
  auto env = std::make_shared<NetEnv>(std::move(base));
  return {
      .probes =
          [env](const base::Context& ctx, collect::Snapshot& s, collect::Progress& progress,
                const collect::Options& options) {
            // Binding comes first, because it settles BoundIf, which the next call passes on: the
            // uplink's name, or empty where the probes go through a provider's line.
            bindAsTheRun(ctx, s, *env);
            netProbes(ctx, s, *env, progress, s.Net.BoundIf, options);
          },
      .afterBoth = [env](const base::Context& ctx, collect::Snapshot& s) { afterBothProbes(ctx, s, *env); },
  };
}

}  // namespace doctor::probe
