// The analysis of one snapshot: findings with a severity, a priority and at most one repair offer, check rows by
// group, and the one-line summary; and the repair titles that the findings and the console share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/report.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::collect {
struct ProxyIssue;
}

namespace doctor::analyze {

using collect::Snapshot;

// One other VPN present on the machine.
struct vpnPresence {
  std::string Label;
  const collect::vpnSig* Sig = nullptr;
  const collect::Adapter* Adapter = nullptr;  // none for a VPN seen only through its proxy
  bool Running = false;
  bool HasDefault = false;
  bool Proxy = false;
  bool Stale = false;  // it holds the default route, nothing of it runs and the path through it does not work
};

// The verdicts every analyser reads, derived once per snapshot.
struct Facts {
  std::map<uint32_t, const collect::Adapter*> byIndex;  // the later adapter wins a shared index
  std::vector<const collect::Adapter*> physUp;          // up uplinks with a usable IPv4 address
  std::optional<bool> internet;  // the internet answered this run's probes; absent without any probe
  bool bypassBlocked = false;    // traffic past the active VPN is blocked, so the bound probes prove nothing
  bool ownVPN = false;           // the own tunnel is up and carries a default route
  bool mangled = false;          // the network answers encrypted connections with plain replies
  // The way out is a Windows dial-up or VPN entry (a provider's L2TP or PPTP) that the probes were bound past: the
  // network under it has no internet of its own. The bound probes then prove nothing either, as with bypassBlocked.
  std::string dialUpOut;                       // that entry's name; empty when there is none
  std::set<std::string, std::less<>> running;  // signatures whose program runs
  std::vector<vpnPresence> vpns;

  // The presences that carry traffic now.
  std::vector<vpnPresence> activeVPNs() const;

  bool netWorks() const { return (internet && *internet) || bypassBlocked; }
  bool noNet() const { return internet && !*internet && !bypassBlocked; }
};

Facts newFacts(const Snapshot& s);
// A Windows VPN entry that holds the default route is the uplink when the probes bound past it reached nothing and
// those through it did: Windows' own client lets bound traffic by, so the network under it has no internet of its
// own (a provider's L2TP or PPTP). Such an entry becomes "broadband"; answers the first one's name, empty when none.
std::string claimDialUpUplink(Snapshot& s);
std::vector<vpnPresence> vpnPresences(const Snapshot& s, const Facts& f);
// Whether the internet answered; absent without any internet probe.
std::optional<bool> internetOK(const collect::NetResults& n);
// Plain replies to encrypted connections from at least two sources, or one that a neutral name got past.
bool mangledNet(const collect::NetResults& n);
bool vpnPathWorks(const Snapshot& s);
bool anyVPNRunning(const Facts& f, const collect::Adapter& a);

// The signatures whose program has a process or a running service.
std::set<std::string, std::less<>> runningSigs(const Snapshot& s);
// "ok" and "slow".
bool goodVerdict(std::string_view verdict);
// The first adapter that is up and whose IPv4 network holds the address.
const collect::Adapter* upAdapterFor(const Snapshot& s, const net::IpAddress& ip);
// The address is, exactly, a gateway of an uplink adapter.
bool isCurrentGateway(const Snapshot& s, const net::IpAddress& ip);
// An IPv4 address of the ranges VPNs use that no uplink's own network holds.
bool vpnLikeAddr(const Snapshot& s, const net::IpAddress& ip);
// vpnLikeAddr, and no adapter that is up has it in its network.
bool vpnPrivateAddr(const Snapshot& s, const net::IpAddress& ip);

// "0.0.0.0/1" → the address and the length; nothing when it is no prefix.
std::optional<std::pair<net::IpAddress, int>> prefixOf(std::string_view text);
// The route's destination is a default-like prefix (length 0 or 1) of that family.
bool defaultish4(const collect::Route& r);
bool defaultish6(const collect::Route& r);
// A route on the interface whose destination is an IPv4 default-like prefix.
bool holdsDefault(const Snapshot& s, uint32_t ifIndex);
// At least one IPv4 address outside 169.254.0.0/16.
bool hasUsableIPv4(const collect::Adapter& a);
// At least one global unicast IPv6 address that is not a unique local one.
bool hasGlobal6(const collect::Adapter& a);
// What the adapter DNS probe said of exactly this server, whichever adapter it was made for; absent without one.
std::optional<bool> dnsAnswered(const Snapshot& s, std::string_view server);
// The uplinks whose hand-set DNS servers fail.
std::vector<const collect::Adapter*> badManualDNS(const Snapshot& s);
// What the DNS repair does to one adapter of badManualDNS. An adapter whose address comes from DHCP goes back to
// automatic DNS, which DHCP gives too. On one with a static address an empty list is no DNS at all: only the failing
// hand-set servers go, and there is no repair unless one that answered is left.
struct dnsRepair {
  bool automatic = false;
  std::vector<std::string> failed;  // the hand-set servers whose probe failed
  std::vector<std::string> keep;    // a static adapter's hand-set servers that answered and stay
  bool possible() const { return automatic || !keep.empty(); }
};
dnsRepair dnsRepairFor(const Snapshot& s, const collect::Adapter& a);
// The NRPT rules that other VPNs left: of a program that no longer runs, or catching names for a server that fails.
std::vector<collect::NRPTRule> vpnNRPT(const Snapshot& s);
// The hosts entries split by what they redirect.
struct BadHosts {
  std::vector<collect::HostsEntry> own, popular, adblock;
};
BadHosts badHosts(const Snapshot& s);
// A sub-domain of a popular service (not the messenger's, not the main web host) sent nowhere: an ad blocker's line.
bool hostsAdblock(std::string_view address, std::string_view name);

// One default-like route that no longer leads anywhere.
struct routeIssue {
  collect::Route Route;
  const collect::Adapter* Adapter = nullptr;  // none when the interface no longer exists
  std::string Label;                          // what to call the route's owner
  std::string Reason;                         // why it is stale
  bool Active = false;                        // it sits on an adapter that is up, so it takes traffic now
};
// The default-like routes into adapters of other VPNs that are gone, switched off or left by a program that no longer
// runs. Nothing when the adapters could not be read: every route would then seem to lead nowhere.
std::vector<routeIssue> staleRoutes(const Snapshot& s, const Facts& f);
// The persistent default-like routes whose gateway is gone, or lies behind a VPN that no longer runs.
std::vector<collect::PersistentRoute> stalePersistent(const Snapshot& s, const Facts& f);
// The other persistent routes through a gateway of the ranges VPNs use that no adapter holds.
std::vector<collect::PersistentRoute> oddPersistent(const Snapshot& s);

// The devices of other VPNs that are no longer present, which the ghost repair removes; and those with a driver
// error (a device switched off by hand is not broken).
std::vector<collect::PnPDevice> ghostDevices(const Snapshot& s);
std::vector<collect::PnPDevice> brokenDevices(const Snapshot& s);

// The services of other VPN programs that run or start with Windows and that the service-stop repair may touch.
std::vector<collect::Service> vpnServiceTargets(const std::vector<collect::Service>& services);
// Who has a proxy setting: "для всех пользователей", "у вашей учётной записи", "у пользователя …".
std::string whoLabel(const collect::ProxyIssue& i);
// The two local ports of one popular client: 10808 and 10809.
bool happPort(uint16_t port);
// At least one of the texts is an address inside one of the prefixes.
bool addrsIn(const std::vector<std::string>& addrs, const std::vector<net::Prefix>& prefixes);
// The Russian word for a Windows state word ("running" → "работает"); a word outside the table comes back as it is.
std::string ruWord(std::string_view word);
// "340 мс" below a second, else whole seconds and tenths: "1,2 с".
std::string msText(int64_t ms);
// "спешат на 5 мин", "отстают на 2 дня".
std::string skewText(int64_t seconds);
// Within two minutes of a whole number of hours, one hour or more: a wrong time zone rather than a drifting clock.
bool hoursOff(int64_t seconds);

// The distinct names (trimmed, without case), joined by ", "; past limit + 1 names, the first limit and the count
// of the rest. A limit of 0 or less means 4.
std::string nameList(const std::vector<std::string>& names, int limit = 4);
// The last element of a path, with "/" read as a backslash.
std::string baseName(std::string_view path);

// A firewall field that matches anything: empty, "Any" in any case, or "*".
bool fwAny(std::string_view field);
// The rule matches all traffic: every field it could narrow by is fwAny.
bool fwBlocksAll(const collect::FWRule& rule);
// A profile text ("Private, Public", "Any") names an active profile; every profile is active when none is known.
bool fwProfileActive(std::string_view profile, const std::optional<std::set<std::string>>& active);
// The program is ours, or one the signature table knows.
bool vpnProgram(std::string_view path);

// The blocking filters that one foreign program left.
struct wfpGroup {
  std::string Label;  // the signature's name, or the provider's
  const collect::WFPProvider* Provider = nullptr;
  const collect::vpnSig* Sig = nullptr;
  bool Running = false;
  std::vector<collect::WFPFilter> Filters;
  bool BlockAll = false;  // a filter without conditions blocks everything on its layer

  // What the filter repair may delete: its program does not run and it is not a company's VPN.
  bool removable() const { return !Running && (Sig == nullptr || !Sig->Corporate); }
};
// The persistent outbound block filters of other programs, grouped by program in order of first appearance.
std::vector<wfpGroup> foreignWFP(const Snapshot& s, const Facts& f);

// One problem found. Its JSON form is that of the Finding alone: the priority and the summary line stay here.
struct finding {
  ipc::Finding f;
  int prio = 0;         // the weight inside the severity; higher comes first
  std::string summary;  // a line that may become the report's summary; empty: never
};

// The status of one own server or profile; decided when good or bad is set.
struct srvStatus {
  std::string name;
  bool cdn = false;
  bool good = false;
  bool bad = false;
};
struct serverGroups {
  std::vector<std::string> directOK, directBad, cdnOK, cdnBad;
  int directCount = 0, cdnCount = 0;
};
// One status and one line per server name, in order of first appearance.
std::pair<std::vector<srvStatus>, std::vector<std::string>> endpointStatuses(
    const std::vector<collect::EndpointProbe>& probes);
serverGroups splitStatuses(const std::vector<srvStatus>& statuses);
// Lower is better: ok, slow, frozen zombie, zombie, tls, tcp, the rest.
int verdictRank(std::string_view verdict, bool frozen);
std::string serverVerdictText(std::string_view verdict, bool frozen);
std::string probeLine(const collect::TCPProbe& p);

// One profile of the per-server check, judged by its best server (a balancer counts its working ones).
struct profileRes {
  std::string text;
  std::optional<bool> verdict;
  std::string name;  // the display name
  bool cdn = false;
  bool works = false;
  bool broken = false;  // it does not work, and some server gave a definite verdict
};
profileRes profileResult(std::string_view id, std::string_view name, bool cdn, bool balancer,
                         const std::vector<int>& servers, const std::vector<collect::ServerProbe>& probes);
struct deepOutcomeRes {
  bool ran = false, anyWorks = false, anyDecided = false;
};
std::string pingLine(const collect::PingStat& p);

class analysis {
 public:
  analysis(const Snapshot& s, Facts f) : s(s), f(std::move(f)) {}

  const Snapshot& s;
  Facts f;
  std::vector<finding> findings;
  std::vector<ipc::Check> checks;

  // Appends a row; the verdict may be absent (not judged).
  void check(std::string id, std::string group, std::string title, std::optional<bool> ok, std::string detail);
  // Appends a finding, offering the repair when an action is given.
  void add(std::string id, std::string severity, std::string title, std::string detail, int prio, std::string summary,
           std::string_view action = {});
  // When the section failed: appends the row "Не удалось проверить: …" and answers true.
  bool skipped(std::string id, std::string group, std::string title, std::string_view section);
  bool has(std::string_view id) const;
  // No finding beyond info carries a summary line, and the internet did not plainly fail.
  bool clean() const;
  std::string directDetail(std::string detail) const;

  // The analysers, in the order analyze runs them.
  void adapters();
  void vpnRows();
  void deviceRows();
  void bindingRows();
  void ipv6Leak();
  void ipv6Tun();
  void wifiRows();
  void routes();
  void staleRows();
  void persistentRows();
  void proxies();
  void winHTTPRows(const std::vector<const collect::ProxyIssue*>& dead,
                   const std::vector<const collect::ProxyIssue*>& other);
  void dns();
  void dnsCompare();
  void dnsAdapters(int answered);
  void nrptRows();
  void dohRows(int answered);
  void hostsRows();
  void filters();
  void wfpRows();
  void winsockRows();
  void firewallRows();
  void securityRows();
  // The connection profiles of the adapters that carry the IPv4 uplink, in snapshot order.
  std::vector<const collect::NetProfile*> uplinkProfiles() const;
  // "public", "private" and "domain" of the uplinks' profiles; none when no uplink has a known category.
  std::optional<std::set<std::string>> activeFWProfiles() const;
  void system();
  void vpnServiceFinding(const std::vector<collect::Service>& targets);
  void path();
  void tunnel();
  // The clock row; the clock finding comes back held for the time service's word.
  std::optional<finding> clock();
  // The time service's row; the held clock finding, or time.nosync, follows its word.
  void timeService(std::optional<finding> held);
  void vpnAppRows();
  void ncsiRows();

  // The tunnel check says the VPN carries data.
  bool tunnelWorks() const;
  std::vector<srvStatus> serverStatuses() const;
  // True when it reported a network that lets only Russian sites through.
  bool canaries(const std::string& suffix, const serverGroups& g);
  void endpoints(const std::string& suffix, const std::vector<srvStatus>& statuses);
  void serverFindings(const serverGroups& g);
  void mangledFinding(const serverGroups& g);
  bool deepMobileWorks() const;
  // The per-server check ran (no error, some profile), and whether a profile works or got a definite verdict.
  deepOutcomeRes deepOutcome() const;
  // One status per profile of the per-server check, the undecided ones borrowing from the direct statuses; none
  // when the check did not run or decided no profile.
  std::optional<std::vector<srvStatus>> deepStatuses(const std::vector<srvStatus>& direct) const;
  void deepChecks();

  // A host's in-process per-server check: a snapshot recorded as "android" that holds a deep probe.
  bool inprocDeep() const;
  // True when the server rows are this host's business (made now, made before, or none under a blocked bypass).
  bool inprocRows();
  void serverRow(int n, std::string title, std::optional<bool> ok, std::string detail);
  void serverRows(const std::vector<srvStatus>& statuses, const std::vector<std::string>& lines);
  void inprocChecks();
  void freezeFinding();
  std::string inprocSummary() const;

  std::string summary() const;
  ipc::Report report(std::string id, int64_t createdAt) const;

  // What the long test changes after the sort, from its own measurements. Removes every finding with exactly the id.
  void drop(std::string_view id);
  // For a network where the mobile-internet profile carries no data either: the cut-network findings stop advising it,
  // and every other finding loses the phrase " или «Мобильный интернет»".
  void dropMobileAdvice();
};

// The direct probe of a server's endpoint: same host and port, the one with the server's SNI first.
const collect::EndpointProbe* inprocDirectFor(const std::vector<collect::EndpointProbe>& probes,
                                              const collect::ServerProbe& srv);
// A host's in-process check: a server that answers and passes nothing takes its direct probe's TCP or TLS failure.
void mergeInprocDirect(Snapshot& s);

// Higher severity first, then higher priority; ties keep the order in which they were added.
void sortFindings(std::vector<finding>& findings);

// Prepares the snapshot, derives the facts, runs the analysers in their fixed order and sorts the findings.
analysis analyze(Snapshot& s);

// The repair reference of an action: its title and whether it is risky.
ipc::FixRef fixRef(std::string_view action);
std::string FixTitle(std::string_view action);
bool IsRisky(std::string_view action);
// The extra warning shown before the repair is confirmed; empty for most.
std::string RiskNote(std::string_view action);
// The twelve repair actions, in the order the console lists them.
const std::vector<std::string>& Actions();

std::string joinOr(const std::vector<std::string>& texts, std::string_view fallback);
std::vector<std::string> uniq(const std::vector<std::string>& texts);
// The Russian plural form for n: "день", "дня", "дней".
std::string_view plural(int64_t n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace doctor::analyze
