// The network half of a run: past which VPN the probes must be bound, the probe groups in parallel, and the small
// choices of targets (DNS servers, gateways) that the repairs make again on a fresh snapshot.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/progress.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"

namespace doctor::probe {

// One DNS server to ask directly; the adapter's name, or "NRPT".
struct DNSTarget {
  std::string Adapter;
  std::string Server;
  // The adapter a bound probe asks the server through: the adapter's own, where a probe can be bound to it; 0: the
  // environment's binding.
  uint32_t Via = 0;
};

// A route on the adapter whose destination is an IPv4 default-like prefix (length 0 or 1).
bool holdsDefault(const collect::Snapshot& s, const collect::Adapter& a);

// The physical adapter to bind to, when a VPN holds the default route (or both halves of it), and that VPN's label.
// No VPN in the way: neither.
std::pair<const collect::Adapter*, std::string> pickBind(const collect::Snapshot& s);

// The names the DNS comparison and the own-site probe ask: the caller's own domains, then the product's two.
std::vector<std::string> probeOwnDomains(const collect::Options& options);
// Whether a probe can be bound to the adapter and leave by it: an up uplink with a routable IPv4 address and a gateway
// (a dial-up line needs none).
bool bindable(const collect::Adapter& a);
// Every IPv4 DNS server of the up uplinks, automatic ones first, each once, named after the first adapter and asked
// through it where it is bindable.
std::vector<DNSTarget> adapterDNSTargets(const collect::Snapshot& s);
// The DNS servers a repair asks: adapterDNSTargets, then every hand-set IPv6 server of the up uplinks, each once and
// through its adapter where it is bindable. A DNS repair keeps only hand-set servers that answer, so it asks the ones
// the run leaves out as well.
std::vector<DNSTarget> repairDNSTargets(const collect::Snapshot& s);
// The IPv4 servers of the NRPT rules that no adapter DNS probe asked yet, each once, named "NRPT".
std::vector<DNSTarget> nrptDNSTargets(const collect::Snapshot& s);
// Every IPv4 gateway of the up uplinks, each once.
std::vector<std::string> gatewayTargets(const collect::Snapshot& s);

// Binds the environment past the VPN in the way and records where the probes leave by.
void bindProbes(collect::Snapshot& s, NetEnv& env);
// The Windows L2TP or PPTP entry that the default route leaves by, with neither a session of ours nor another VPN on
// top of it; nullptr otherwise.
const collect::Adapter* providerLine(const collect::Snapshot& s);
// That entry, where the probes bound past it reach nothing and those
// through it do, is the way out: the environment is unbound, so that every probe goes through it, and the entry is
// noted in the results (DialUp) for the analysis to judge.
void throughProviderLine(const base::Context& ctx, collect::Snapshot& s, NetEnv& env);
// After bindProbes: the environment unbound again where the collection found that entry, as its probes were.
void unbindForLine(collect::Snapshot& s, NetEnv& env);
// The way out that a run's probes take, and a repair's as well: bindProbes, then throughProviderLine.
void bindAsTheRun(const base::Context& ctx, collect::Snapshot& s, NetEnv& env);

// The four probe groups at once; each reports its title when it has ended, also after a fault.
void netProbes(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env, collect::Progress& progress,
               const std::string& boundIf, const collect::Options& options);

// Whether the internet answers on the system's own routes, through whatever VPN holds them: the internet probes
// with an unbound copy of the environment's dialer.
bool defaultRouteWorks(const base::Context& ctx, const NetEnv& env);
// The probes after both halves of a run: the local proxies the settings name and the NRPT rules' servers.
void afterBothProbes(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env);

// The probes a repair makes again on its fresh snapshot, all by the way out that a run takes (bindAsTheRun): the
// adapters' DNS servers (the hand-set IPv6 ones too), the local proxies the settings name and the NRPT rules' servers.
void repairProbes(const base::Context& ctx, collect::Snapshot& s, NetEnv env);
// The route repair's look at the path: whether the internet answers on the system's routes (viaDefault), so that
// the routes of a VPN that carries traffic are never taken for a left-over.
void repairRouteProbe(const base::Context& ctx, collect::Snapshot& s, const NetEnv& env);

// The network half as the collection starts it: bind, then probe; after both halves, the local proxies.
collect::NetworkHalf networkHalf(net::LookupFunc lookup);
// The same over an environment of the caller's (the long test's, with its destination filter); the halves bind it.
collect::NetworkHalf networkHalfIn(NetEnv env);

}  // namespace doctor::probe
