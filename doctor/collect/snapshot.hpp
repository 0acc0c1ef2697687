// Everything that one diagnosis run learns about the machine and the network before the analysis.
//
// Each collector and probe writes only its own members; the two members that any task may write, the section errors
// and the private values, change only under the snapshot's lock, through setErr and addPrivate. Members that
// parallel tasks read are written before those tasks start. A snapshot never leaves the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doctor/mask/mask.hpp"

namespace doctor::collect {

// One network adapter as the system reports it.
struct Adapter {
  uint32_t Index = 0;  // the IPv6 interface index when the IPv4 one is 0
  uint64_t LUID = 0;
  std::string GUID;  // "{...}"
  std::string Name;  // the friendly name
  std::string Description;
  uint32_t IfType = 0;
  bool Up = false;
  bool Hardware = false;
  bool MediaConnected = false;
  bool DHCP = false;
  std::vector<std::string> IPv4;  // "192.168.1.10/24", the host address kept
  std::vector<std::string> IPv6;  // not link-local
  std::vector<std::string> Gateways;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSManual;  // set by hand in the adapter's TCP/IP settings
  uint32_t Metric4 = 0;
  uint32_t Metric6 = 0;
  uint32_t MTU = 0;
  uint64_t SpeedMbps = 0;
  std::string RAS;      // PPP adapters only: "vpn", "broadband" or "dialup"
  std::string RASLine;  // a VPN entry's tunnel by its phonebook: "pptp", "l2tp", "sstp", "ikev2"; empty: unknown
};

// One default-like route.
struct Route {
  std::string Dest;     // "0.0.0.0/0", "128.0.0.0/1", "::/0"
  std::string NextHop;  // 0.0.0.0 or :: when on-link; an IPv6 hop with a scope carries it as a zone
  uint32_t IfIndex = 0;
  uint64_t LUID = 0;
  uint32_t Metric = 0;  // the route's own metric
  uint32_t Protocol = 0;
};

// A running program of another VPN or proxy product.
struct Process {
  uint32_t PID = 0;
  std::string Name;
  std::string Path;  // empty when it cannot be queried
  std::string Sig;
};

// A Windows service of another VPN or proxy product.
struct Service {
  std::string Name;
  std::string Display;
  std::string State;      // "running" or "stopped"
  std::string StartType;  // "auto", "manual", "disabled" or empty
  std::string Sig;
  bool System = false;  // its program is a system one
};

// A device of the network class, as Get-PnpDevice gives it.
struct PnPDevice {
  std::string Name;  // the friendly name
  std::string InstanceID;
  std::string Status;
  bool Present = false;
  std::string Problem;  // the problem code as text; empty for none
  std::vector<std::string> HardwareIDs;
};

// A binding of an adapter to a network component that is not Microsoft's own ("ms_*").
struct Binding {
  std::string Adapter;
  std::string ComponentID;
  std::string DisplayName;
  bool Enabled = false;
};

// A network connection profile; its own name (often a Wi-Fi network's) is kept only as a private value.
struct NetProfile {
  uint32_t Index = 0;
  std::string Alias;
  std::string Category;  // "Public", "Private", "DomainAuthenticated"
  std::string IPv4;      // the connectivity word: "Internet", "LocalNetwork", "NoTraffic", "Disconnected"
  std::string IPv6;
};

// A DNS server the DNS client knows with a DNS-over-HTTPS template.
struct DoHServer {
  std::string Addr;
  std::string Template;
  bool AllowFallback = false;  // plain DNS is allowed when the encrypted one fails
  bool AutoUpgrade = false;
};

// The system's DNS-over-HTTPS settings.
struct DoHState {
  uint32_t Policy = 0;   // the group policy's "DoHPolicy"; 3 allows encrypted DNS only
  uint32_t AutoDoH = 0;  // the DNS client's "EnableAutoDoh"
  std::vector<DoHServer> Servers;
  std::vector<std::string> Interfaces;  // the interfaces that have encrypted-DNS settings of their own
};

// One profile of the Windows firewall.
struct FWProfile {
  std::string Name;  // "Domain", "Private", "Public"
  bool Enabled = false;
  std::string DefaultOutbound;  // "Block", "Allow", "NotConfigured"
  std::string DefaultInbound;
};

// An enabled outbound rule of the Windows firewall whose action is block; empty fields and "Any" match anything.
struct FWRule {
  std::string Name;
  std::string DisplayName;
  std::string Program;
  std::string RemoteAddress;  // all remote addresses joined by ","
  std::string RemotePort;     // all remote ports joined by ","
  std::string Profile;
  std::string Group;
  std::string Protocol;
  std::string Package;
  std::string Service;
  std::string InterfaceType;
  std::string LocalAddress;
};

struct FirewallState {
  std::vector<FWProfile> Profiles;
  std::vector<FWRule> BlockRules;
};

// An antivirus or firewall product registered with the security center.
struct SecurityProduct {
  std::string Kind;  // "av" or "fw"
  std::string Name;
  uint32_t State = 0;  // the product state word as registered
  bool Enabled = false;
  bool UpToDate = false;
};

// One persistent IPv4 route.
struct PersistentRoute {
  std::string Raw;   // the registry value's name as read: the route is stored in it
  std::string Dest;  // "a.b.c.d/n", host bits cleared
  std::string Gateway;
  int64_t Metric = 0;
};

// One line of the hosts file that maps watched names.
struct HostsEntry {
  int64_t Line = 0;                // from 1
  std::string IP;                  // the first field as written
  std::vector<std::string> Names;  // the watched names, lower-case, in line order
};

struct HostsFile {
  std::string Path;
  int64_t Lines = 0;      // 0 when the file does not exist
  bool ReadOnly = false;  // the file carries the read-only attribute
  std::vector<HostsEntry> Entries;
};

// What the time tool reports of the last synchronisation.
struct W32tmStatus {
  std::string Source;
  int64_t Stratum = 0;
  std::string LastSync;  // as printed
  std::string Error;     // "0x80070426" when the service does not run; a code or "нет данных" without a source
};

// The Windows time service and the time zone.
struct TimeState {
  std::string Service;  // "running", "stopped", "absent" or empty
  std::string StartType;
  std::string Type;  // the service's "Type" parameter: "NTP", "NT5DS", "NoSync", ...
  std::string NtpServer;
  W32tmStatus Status;
  int64_t TZBiasMin = 0;  // UTC = local time + bias
  std::string TZName;
};

// The settings of the Windows connectivity indicator.
struct NCSIConfig {
  std::optional<uint32_t> ActiveProbing;
  std::string ProbeHost;
  std::string ProbeContent;
  std::optional<uint32_t> PolicyNoProbe;
  bool DefaultedProbe = false;  // the probe host is empty or one of the indicator's two standard hosts
};

// One wireless interface; its network's name is never kept here.
struct WiFiInterface {
  std::string Name;
  bool Connected = false;
  std::string Radio;
  std::string Band;
  int64_t Channel = 0;
  double RxMbps = 0;
  double TxMbps = 0;
  int64_t Signal = 0;  // percent, 0 when unknown
};

// The WinINet proxy settings of one user hive, or of the machine.
struct UserProxy {
  std::string SID;   // the hive's name, or "machine"
  std::string User;  // the profile folder's name
  bool Current = false;
  bool Enabled = false;
  std::string Server;
  std::string Override;
  std::string PAC;
  bool HasBlob = false;  // the connection-settings blob was read and decoded
  uint32_t BlobFlags = 0;
  std::string BlobServer;
  std::string BlobPAC;

  // The proxy server in force: the blob's when its proxy flag is set, else the plain value when enabled.
  std::optional<std::string> effective() const;
  // The auto-configuration address in force.
  std::optional<std::string> pac() const;
};

// The WinHTTP proxy of one registry view.
struct WinHTTPProxy {
  std::string View;  // "64" or "32"
  bool Present = false;
  uint32_t Flags = 0;
  std::string Server;
  std::string Bypass;
};

// One proxy environment variable, as stored.
struct EnvProxy {
  std::string Scope;  // "machine" or the user's SID
  std::string Name;
  std::string Value;
};

// One rule of the DNS client's name-resolution policy.
struct NRPTRule {
  std::string Key;                                     // the rule's subkey name
  bool Policy = false;                                 // under the group-policy key, not the DNS client's own
  std::optional<std::vector<std::string>> Namespaces;  // absent when the value is
  std::vector<std::string> Servers;
  std::string DisplayName;
  std::string Comment;
  uint32_t ConfigOptions = 0;
};

// One provider of the filtering platform.
struct WFPProvider {
  std::string Key;  // the GUID, lower case, without braces
  std::string Name;
  std::string Description;
  std::string ServiceName;
  bool Persistent = false;
  bool ServiceMissing = false;  // it names a service that does not exist
};

// One persistent or boot-time filter that is not Microsoft's.
struct WFPFilter {
  std::string Key;  // the GUID, lower case, without braces: the handle for deleting it
  std::string Name;
  std::string Description;
  std::string ProviderKey;  // empty when it has no provider
  std::string Layer;        // "connect4", "outbound6", ... or "other"
  std::string Action;       // "block", "permit", "callout" or "other"
  bool Persistent = false;
  bool BootTime = false;
  int64_t Conditions = 0;
};

struct WFPState {
  int64_t Total = 0;  // every filter the engine listed, dynamic ones included
  std::vector<WFPProvider> Providers;
  std::vector<WFPFilter> Filters;
};

// One transport provider of the Winsock catalog.
struct WinsockEntry {
  std::string Name;
  std::string Path;      // the provider's library as stored, environment references kept
  int32_t ChainLen = 0;  // 1 a base protocol, more a chain through layered providers, 0 a layered provider itself
  std::string Catalog;   // "64" or "32"
};

// One name-space provider.
struct WinsockNSP {
  std::string Name;
  std::string Path;
  bool Enabled = false;
};

struct WinsockCatalog {
  std::vector<WinsockEntry> Entries;
  std::vector<WinsockNSP> Namespaces;
};

// A listening IPv4 TCP socket that local clients can reach.
struct Listener {
  std::string Addr;  // 0.0.0.0 or a loopback address
  uint16_t Port = 0;
  uint32_t PID = 0;
  std::string Process;
};

// One TCP connection or plain web request.
struct TCPProbe {
  std::string Target;  // "address:port" as configured; for a web request the host
  bool OK = false;
  int64_t Ms = 0;   // from the start of the attempt to its success
  std::string Err;  // the short error word
};

struct CaptiveProbe {
  bool Checked = false;  // the answer could be judged
  bool Captive = false;  // it shows a portal
  int Status = 0;
  std::string Err;
};

struct ClockProbe {
  std::string Source;  // the host that answered
  int64_t SkewMs = 0;  // local minus the source's clock: positive when ours is ahead
  bool OK = false;
  std::string Err;            // the last source's error when none answered
  bool TLSTimeError = false;  // an HTTPS source's chain failed at our time only for its validity period
  bool Verified = false;      // the answering source's chain verifies at the time it reported
};

// One name resolved by the system and by public DNS over HTTPS past the VPN; IPv4 answers only.
struct DNSCompare {
  std::string Domain;
  bool Control = false;  // the neutral control name
  std::vector<std::string> System;
  std::string SystemErr;
  std::vector<std::string> DoH;
  std::string DoHErr;
};

// One raw query to one DNS server.
struct DNSServerProbe {
  std::string Adapter;  // the adapter's name, or "NRPT"
  std::string Server;
  bool OK = false;  // it answered, whatever its code
  int64_t Ms = 0;
  std::string Err;
};

// Whether a proxy that the settings name is listening.
struct ProxyProbe {
  std::string Addr;  // host:port, an IPv6 host in brackets
  bool Listening = false;
  std::string Process;
};

// TCP and TLS to one server endpoint or own site, past the VPN.
struct EndpointProbe {
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string SNI;
  bool CDN = false;
  std::string Verdict;
  int64_t TCPms = 0;
  int64_t TLSms = 0;
  std::string Detail;
  std::string Neutral;    // the verdict again with a neutral server name
  std::string PlainFrom;  // the address that answered the TLS hello with plain HTTP
};

// One well-known site, Russian or foreign.
struct CanaryProbe {
  std::string Kind;  // "ru" or "foreign"
  std::string Target;
  bool OK = false;
  int64_t Ms = 0;
  std::string Err;
  bool Plain = false;  // the TLS hello got a plain HTTP answer
};

// The check through the running client's tunnel.
struct TunnelProbe {
  std::string Verdict;
  int64_t HTTPms = 0;
  int64_t SitesOK = 0;
  int64_t Sites = 0;
  int64_t Kbps = 0;
  std::string Detail;
  std::optional<bool> Frozen;  // present only when the stall test gave an answer
  int64_t Got = 0;
  std::string FreezeErr;
};

// The per-server check of one server through the proxy core.
struct ServerProbe {
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string SNI;
  bool CDN = false;
  std::string Verdict;  // "ok", "slow", "zombie", "tls", "tcp", "error"; empty: not checked
  bool Frozen = false;  // the transfer stalled within its first 64 KiB
  int64_t HTTPms = 0;
  int64_t SitesOK = 0;
  int64_t Sites = 0;
  std::string Detail;
  bool NoTLS = false;  // the server speaks no TLS, so a direct look has only its TCP step; never in the report

  static constexpr auto kJson =
      json::Record(json::Optional("name", &ServerProbe::Name), json::Optional("host", &ServerProbe::Host),
                   json::Optional("port", &ServerProbe::Port), json::Optional("sni", &ServerProbe::SNI),
                   json::Optional("cdn", &ServerProbe::CDN), json::Optional("verdict", &ServerProbe::Verdict),
                   json::Optional("frozen", &ServerProbe::Frozen), json::Optional("httpMs", &ServerProbe::HTTPms),
                   json::Optional("sitesOk", &ServerProbe::SitesOK), json::Optional("sites", &ServerProbe::Sites),
                   json::Optional("detail", &ServerProbe::Detail));
};

// One profile of the per-server check; Servers are positions in DeepProbe::Servers.
struct ProfileProbe {
  std::string ID;
  std::string Name;
  bool CDN = false;
  bool Balancer = false;  // the profile spreads its traffic over several servers
  std::vector<int> Servers;

  static constexpr auto kJson =
      json::Record(json::Optional("id", &ProfileProbe::ID), json::Optional("name", &ProfileProbe::Name),
                   json::Optional("cdn", &ProfileProbe::CDN), json::Optional("balancer", &ProfileProbe::Balancer),
                   json::Optional("servers", &ProfileProbe::Servers));
};

// The per-server check as a whole. Err is set when it failed as a whole (the core did not start, say).
struct DeepProbe {
  std::string Err;
  std::vector<ServerProbe> Servers;
  std::vector<ProfileProbe> Profiles;
  int Unresolved = 0;  // servers whose address could not be found, and that were not checked

  static constexpr auto kJson = json::Record(
      json::Optional("err", &DeepProbe::Err), json::Optional("servers", &DeepProbe::Servers),
      json::Optional("profiles", &DeepProbe::Profiles), json::Optional("unresolved", &DeepProbe::Unresolved));
};

// Echoes to one address.
struct PingStat {
  std::string Target;
  std::string Label;
  int Sent = 0;
  int Recv = 0;
  int64_t AvgMs = 0;
  int64_t MaxMs = 0;
  std::string Err;  // the last failure's word; cleared when a reply came
  bool TooBig = false;
  bool NotSent = false;
};

// The largest payload that crossed the path with fragmentation forbidden.
struct MTUProbe {
  std::string Target;
  int MaxPayload = 0;
  std::string Err;
};

// One IPv6 connection through the own tunnel: what a program meets when it tries IPv6 while the VPN runs.
struct IPv6Probe {
  std::string Result;  // "direct", "accepted", "refused" or "timeout"
  int64_t Ms = 0;      // from the start of the attempt to its end
  std::string Err;     // the reason of a refusal

  static constexpr auto kJson =
      json::Record(json::Member("result", &IPv6Probe::Result), json::Member("ms", &IPv6Probe::Ms),
                   json::Optional("err", &IPv6Probe::Err));
};

// The results of the network probes.
struct NetResults {
  std::string BoundIf;  // the physical adapter the probes were bound to
  std::string ViaVPN;   // the VPN that holds the default route, when the probes could not be bound past it
  // A Windows L2TP or PPTP entry that holds the default route and is the only way out: the probes bound past it
  // reached nothing and those through it did, so every probe went through it. The analysis judges whether it is a
  // provider's line.
  std::string DialUp;
  std::optional<bool> ViaDefault;
  std::vector<TCPProbe> Internet;
  std::optional<TCPProbe> HTTP;
  std::optional<CaptiveProbe> Captive;
  std::optional<ClockProbe> Clock;
  std::vector<DNSCompare> DNS;
  std::vector<DNSServerProbe> AdapterDNS;
  std::vector<PingStat> Gateway;
  std::vector<PingStat> PingNet;
  std::optional<std::vector<EndpointProbe>> Endpoints;  // absent when there were no endpoints to probe
  std::vector<EndpointProbe> OwnSites;
  std::optional<TunnelProbe> Tunnel;
  std::vector<ProxyProbe> Proxies;
  std::vector<CanaryProbe> Canaries;
  std::optional<MTUProbe> MTU;
  std::optional<DeepProbe> Deep;  // absent when there was nothing to check
  std::optional<IPv6Probe> IPv6;  // absent unless the own tunnel carried the default route
};

using mask::Secret;

class Snapshot {
 public:
  std::string OS;
  std::string OSVersion;
  bool Admin = false;
  bool OwnClient = false;
  bool GamesOnly = false;
  bool OwnInstalled = false;
  bool Deep = false;
  std::chrono::system_clock::time_point TakenAt{};
  std::vector<std::string> OwnDomains;
  std::vector<Adapter> Adapters;
  std::vector<Route> Routes;
  std::vector<Process> Processes;
  std::vector<Service> Services;
  std::vector<UserProxy> UserProxies;
  std::vector<WinHTTPProxy> WinHTTP;
  std::vector<EnvProxy> EnvProxies;
  std::vector<Listener> Listeners;
  std::vector<NRPTRule> NRPT;
  std::optional<HostsFile> Hosts;
  std::vector<PersistentRoute> PersistentRoutes;
  std::optional<TimeState> Time;
  std::optional<NCSIConfig> NCSI;
  std::optional<WFPState> WFP;
  std::optional<WinsockCatalog> Winsock;
  std::vector<WiFiInterface> WiFi;
  std::vector<PnPDevice> Devices;
  std::vector<Binding> Bindings;
  std::vector<NetProfile> NetProfiles;
  std::optional<DoHState> DoH;
  std::optional<FirewallState> Firewall;
  std::vector<SecurityProduct> Security;
  NetResults Net;

  // Records the error's text under the section name; a later text for the same name replaces the earlier one.
  void setErr(std::string_view section, const base::Error& err);
  void setErr(std::string_view section, const base::Status& st) {
    if (!st) setErr(section, st.error());
  }
  // Appends one private value of the kind for each value that is not empty, in order.
  void addPrivate(std::string_view kind, const std::vector<std::string>& values);
  // The section's recorded error text, when it has one.
  std::optional<std::string> failed(std::string_view section) const;

  std::map<std::string, std::string> errors() const;
  std::vector<Secret> privateValues() const;
  // Gives the snapshot an empty error table when it has none: the analysis's first step.
  void ensureErrors();

 private:
  mutable std::mutex mu_;
  std::optional<std::map<std::string, std::string>> errors_;
  std::vector<Secret> private_;
};

}  // namespace doctor::collect
