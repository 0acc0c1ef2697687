// Connection profiles and the system's DNS over HTTPS: one PowerShell script for both, and the DNS client's own
// settings from the registry. A profile's name is often a Wi-Fi network's, so it is kept only as a private value.
#include "doctor/collect/ps.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Collects connection profiles and the state of DNS over HTTPS with a single PowerShell run.
// psNetGroup runs the script of netGroupScript, and psNetGroupFrom sorts its "prof" and "doh"
// sections into the Snapshot, with errors kept apart under "netProfiles" and "doh". What
// dohRegistry finds is handed in as a value, so psNetGroupFrom itself needs neither PowerShell nor
// the registry.
constexpr auto kNetGroupLimit = std::chrono::seconds(30);

constexpr std::string_view kDoH =
    "Get-DnsClientDohServerAddress -ErrorAction Stop | Select-Object "
    "ServerAddress,DohTemplate,AllowFallbackToUdp,AutoUpgrade";
// The category and the connectivity are enumerations, which JSON output would give as numbers;
// expanding them inside a string yields their names, as the text fields of psNetProf expect. The
// property names here must match those in its kJson.
constexpr std::string_view kProf =
    "Get-NetConnectionProfile -ErrorAction Stop | Select-Object Name,InterfaceAlias,InterfaceIndex,"
    R"ps(@{n='Category';e={"$($_.NetworkCategory)"}},@{n='IPv4';e={"$($_.IPv4Connectivity)"}},)ps"
    R"ps(@{n='IPv6';e={"$($_.IPv6Connectivity)"}})ps";

constexpr std::string_view kDoHPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr std::string_view kDnscacheKey = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
constexpr std::string_view kInterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\InterfaceSpecificParameters";

// The two flags stay raw JSON values here and become booleans only through psBool, when the
// servers are stored.
struct psSrv {
  std::string ServerAddress, DohTemplate;
  json::Value AllowFallbackToUdp, AutoUpgrade;

  static constexpr auto kJson = json::Record(json::Optional("ServerAddress", &psSrv::ServerAddress),
                                             json::Optional("DohTemplate", &psSrv::DohTemplate),
                                             json::Optional("AllowFallbackToUdp", &psSrv::AllowFallbackToUdp),
                                             json::Optional("AutoUpgrade", &psSrv::AutoUpgrade));
};

struct psNetProf {
  std::string Name, InterfaceAlias, Category, IPv4, IPv6;
  uint32_t InterfaceIndex = 0;

  static constexpr auto kJson = json::Record(
      json::Optional("Name", &psNetProf::Name), json::Optional("InterfaceAlias", &psNetProf::InterfaceAlias),
      json::Optional("Category", &psNetProf::Category), json::Optional("IPv4", &psNetProf::IPv4),
      json::Optional("IPv6", &psNetProf::IPv6), json::Optional("InterfaceIndex", &psNetProf::InterfaceIndex));
};

// A missing key, a missing value and a stored 0 all give 0, so callers cannot tell them apart.
uint32_t dword(std::string_view path, std::string_view name) {
  auto key = registry::Key::Open(registry::Root::kLocalMachine, path);
  if (!key) return 0;
  return static_cast<uint32_t>(regInt(*key, name).value_or(0));
}

}  // namespace

std::string netGroupScript() {
  // Where the cmdlet does not exist, the "doh" part is skipped and leaves no section and no error.
  // psNetGroupFrom therefore checks that the section is there before decoding it.
  return psScript("if(Get-Command Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue){" + psTry("doh", kDoH) +
                  "};" + psTry("prof", kProf));
}

DoHState dohRegistry() {
  DoHState d;
  d.Policy = dword(kDoHPolicyKey, "DoHPolicy");
  d.AutoDoH = dword(kDnscacheKey, "EnableAutoDoh");
  auto interfaces = registry::Key::Open(registry::Root::kLocalMachine, kInterfacesKey);
  // The policy and automatic settings read above are returned even when the interfaces cannot be
  // listed.
  if (!interfaces) return d;
  auto names = interfaces->SubkeyNames();
  if (!names) return d;
  for (const std::string& id : *names) {
    std::string path = std::string(kInterfacesKey) + "\\" + id + "\\DohInterfaceSettings";
    // The presence of the subkey is what counts: the interface's id is recorded and the contents
    // are not read.
    if (registry::Key::Open(registry::Root::kLocalMachine, path)) d.Interfaces.push_back(id);
  }
  return d;
}

void psNetGroupFrom(Snapshot& s, const base::Result<psMap>& sections, DoHState registryState) {
  // When the whole run failed, both parts get the same error, and the function returns before DoH
  // or NetProfiles is touched.
  if (!sections) {
    s.setErr("netProfiles", sections.error());
    s.setErr("doh", sections.error());
    return;
  }
  // A failure of the profiles is noted and the function goes on, so the "doh" part is still
  // handled.
  if (auto profiles = psRecords<psNetProf>(*sections, "prof"); !profiles) {
    s.setErr("netProfiles", profiles.error());
  } else {
    std::vector<std::string> names;
    for (const psNetProf& p : *profiles) {
      names.push_back(p.Name);
      s.NetProfiles.push_back({.Index = p.InterfaceIndex,
                               .Alias = p.InterfaceAlias,
                               .Category = p.Category,
                               .IPv4 = p.IPv4,
                               .IPv6 = p.IPv6});
    }
    // The names go only here; the records in NetProfiles are told apart by index and alias.
    s.addPrivate("wifi", names);
  }
  DoHState d = std::move(registryState);
  if (auto err = psErr(*sections, "doh")) {
    // Even after a PowerShell error the registry's state is stored below, just without servers.
    s.setErr("doh", *err);
  } else if (sections->contains("doh")) {
    // A server list that does not decode is no servers: the registry's word still stands.
    if (auto servers = psList<psSrv>(psRaw(*sections, "doh"))) {
      for (const psSrv& v : *servers)
        d.Servers.push_back({.Addr = v.ServerAddress,
                             .Template = v.DohTemplate,
                             .AllowFallback = psBool(v.AllowFallbackToUdp),
                             .AutoUpgrade = psBool(v.AutoUpgrade)});
    }
  }
  s.DoH = std::move(d);
}

void psNetGroup(const base::Context& ctx, Snapshot& s) {
  auto sections = psSections(runPS(ctx, kNetGroupLimit, netGroupScript()));
  // The registry is read only after a run that gave sections, because psNetGroupFrom would discard
  // its state otherwise.
  psNetGroupFrom(s, sections, sections ? dohRegistry() : DoHState{});
}

}  // namespace doctor::collect
