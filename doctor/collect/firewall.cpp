// The Windows firewall (its profiles and enabled outbound block rules) and the antivirus and firewall products
// registered with the security center, each from one PowerShell script.
#include "doctor/collect/ps.hpp"

namespace doctor::collect {
namespace {

constexpr auto kFirewallLimit = std::chrono::seconds(45);
constexpr auto kSecurityLimit = std::chrono::seconds(30);

constexpr std::string_view kFwp =
    "Get-NetFirewallProfile -ErrorAction Stop | Select-Object Name,"
    R"ps(@{n='Enabled';e={"$($_.Enabled)"}},@{n='Out';e={"$($_.DefaultOutboundAction)"}},)ps"
    R"ps(@{n='In';e={"$($_.DefaultInboundAction)"}})ps";
// Every enabled outbound block rule with what its filters match, as text; lists joined by ",". The selection itself
// throws nothing, so a machine without such rules answers an empty section.
constexpr std::string_view kFwr =
    "Get-NetFirewallRule -Direction Outbound -Action Block -Enabled True -ErrorAction SilentlyContinue | "
    "ForEach-Object { $app=$_ | Get-NetFirewallApplicationFilter; $addr=$_ | Get-NetFirewallAddressFilter; "
    "$port=$_ | Get-NetFirewallPortFilter; $svc=$_ | Get-NetFirewallServiceFilter; "
    "$ift=$_ | Get-NetFirewallInterfaceTypeFilter; "
    R"ps([pscustomobject]@{Name="$($_.Name)";DisplayName="$($_.DisplayName)";Program="$($app.Program)";)ps"
    R"ps(Package="$($app.Package)";Service="$($svc.Service)";Protocol="$($port.Protocol)";)ps"
    R"ps(Remote=(@($addr.RemoteAddress) -join ',');Local=(@($addr.LocalAddress) -join ',');)ps"
    R"ps(Port=(@($port.RemotePort) -join ',');IfType="$($ift.InterfaceType)";Profile="$($_.Profile)";)ps"
    R"ps(Group="$($_.Group)"} })ps";
constexpr std::string_view kAV =
    "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct -ErrorAction Stop | Select-Object "
    "displayName,productState";
constexpr std::string_view kFW =
    "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName FirewallProduct -ErrorAction Stop | Select-Object "
    "displayName,productState";

struct psFWProf {
  std::string Name, Enabled, Out, In;

  static constexpr auto kJson =
      json::Record(json::Optional("Name", &psFWProf::Name), json::Optional("Enabled", &psFWProf::Enabled),
                   json::Optional("Out", &psFWProf::Out), json::Optional("In", &psFWProf::In));
};

struct psRule {
  std::string Name, DisplayName, Program, Package, Service, Protocol, Remote, Local, Port, IfType, Profile, Group;

  static constexpr auto kJson =
      json::Record(json::Optional("Name", &psRule::Name), json::Optional("DisplayName", &psRule::DisplayName),
                   json::Optional("Program", &psRule::Program), json::Optional("Package", &psRule::Package),
                   json::Optional("Service", &psRule::Service), json::Optional("Protocol", &psRule::Protocol),
                   json::Optional("Remote", &psRule::Remote), json::Optional("Local", &psRule::Local),
                   json::Optional("Port", &psRule::Port), json::Optional("IfType", &psRule::IfType),
                   json::Optional("Profile", &psRule::Profile), json::Optional("Group", &psRule::Group));
};

struct psProd {
  std::string displayName;
  uint32_t productState = 0;

  static constexpr auto kJson = json::Record(json::Optional("displayName", &psProd::displayName),
                                             json::Optional("productState", &psProd::productState));
};

// Bits 12 to 15 of the state are 1 when the product is on; its low byte is 0x10 when its signatures are old.
constexpr bool productEnabled(uint32_t state) { return ((state >> 12) & 0xF) == 1; }
constexpr bool productUpToDate(uint32_t state) { return (state & 0xFF) != 0x10; }

}  // namespace

std::string firewallScript() { return psScript(psTry("fwp", kFwp) + psTry("fwr", kFwr)); }

void psFirewallFrom(Snapshot& s, const base::Result<psMap>& sections) {
  if (!sections) return s.setErr("firewall", sections.error());
  auto profiles = psRecords<psFWProf>(*sections, "fwp");
  if (!profiles) return s.setErr("firewall", profiles.error());
  FirewallState fw;
  for (const psFWProf& p : *profiles)
    fw.Profiles.push_back({.Name = p.Name,
                           .Enabled = text::ToLower(p.Enabled) == "true",
                           .DefaultOutbound = p.Out,
                           .DefaultInbound = p.In});
  // The rules are read as well as they can be: a rule list that fails or does not decode counts as no rules, and
  // the profiles alone judge the firewall.
  auto rules = psList<psRule>(psRaw(*sections, "fwr"));
  if (!rules) rules = std::vector<psRule>{};
  for (const psRule& r : *rules)
    fw.BlockRules.push_back({.Name = r.Name,
                             .DisplayName = r.DisplayName,
                             .Program = r.Program,
                             .RemoteAddress = r.Remote,
                             .RemotePort = r.Port,
                             .Profile = r.Profile,
                             .Group = r.Group,
                             .Protocol = r.Protocol,
                             .Package = r.Package,
                             .Service = r.Service,
                             .InterfaceType = r.IfType,
                             .LocalAddress = r.Local});
  s.Firewall = std::move(fw);
}

void psFirewall(const base::Context& ctx, Snapshot& s) {
  psFirewallFrom(s, psSections(runPS(ctx, kFirewallLimit, firewallScript())));
}

std::string securityScript() { return psScript(psTry("av", kAV) + psTry("fw", kFW)); }

void psSecurityFrom(Snapshot& s, const base::Result<psMap>& sections) {
  if (!sections) return s.setErr("security", sections.error());
  for (std::string_view kind : {"av", "fw"}) {
    // Systems without a firewall products class throw for "fw" alone; that says nothing about the machine.
    if (auto err = psErr(*sections, kind)) {
      if (kind == "av") s.setErr("security", *err);
      continue;
    }
    auto products = psList<psProd>(psRaw(*sections, kind));
    if (!products) continue;
    for (const psProd& p : *products)
      s.Security.push_back({.Kind = std::string(kind),
                            .Name = p.displayName,
                            .State = p.productState,
                            .Enabled = productEnabled(p.productState),
                            .UpToDate = productUpToDate(p.productState)});
  }
}

void psSecurity(const base::Context& ctx, Snapshot& s) {
  psSecurityFrom(s, psSections(runPS(ctx, kSecurityLimit, securityScript())));
}

}  // namespace doctor::collect
