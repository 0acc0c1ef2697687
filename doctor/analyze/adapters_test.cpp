// The adapter and route analysers over small built snapshots.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using collect::Adapter;
using collect::Route;

// A healthy wired uplink: it is up, is hardware and has its address by DHCP. The default of 1000
// Mbit/s keeps the slow-cable finding out of tests that are not about it.
Adapter ethernet(uint32_t index, std::vector<std::string> ipv4, uint64_t mbps = 1000) {
  return {.Index = index,
          .Name = "Ethernet",
          .Description = "Intel(R) Ethernet",
          .IfType = 6,
          .Up = true,
          .Hardware = true,
          .DHCP = true,
          .IPv4 = std::move(ipv4),
          .Gateways = {"192.168.1.1"},
          .SpeedMbps = mbps};
}

// A WireGuard adapter that is up. It becomes a tunnel for the leak check only when a test also
// adds a default route with its index.
Adapter tunnel(uint32_t index) {
  return {.Index = index,
          .Name = "wg0",
          .Description = "WireGuard Tunnel",
          .IfType = 53,
          .Up = true,
          .IPv4 = {"10.8.0.2/24"}};
}

// Returns the first row with the id, or nullptr, so a test must assert the row before reading it.
// The pointer goes into the analysis, which has to be a named object when the row is used later.
const ipc::Check* rowOf(const analysis& a, std::string_view id) {
  for (const ipc::Check& c : a.checks)
    if (c.id == id) return &c;
  return nullptr;
}

// Keeps the order of the findings, so the comparisons also fix how they are sorted.
std::vector<std::string> findingIds(const analysis& a) {
  std::vector<std::string> ids;
  for (const finding& x : a.findings) ids.push_back(x.f.id);
  return ids;
}

TEST(AdapterFindings, UplinkStatesAndTheirFindings) {
  struct Row {
    std::vector<Adapter> adapters;
    std::vector<std::string> findings;
    bool physical;
  };
  // In turn: a healthy uplink, no adapter at all, an adapter that gave itself a 169.254 address,
  // and a cable at 10 Mbit/s, the highest speed still called slow. The last one fails no check,
  // since a slow link is still a link.
  const Row rows[] = {
      {{ethernet(3, {"192.168.1.10/24"})}, {}, true},
      {{}, {"adapter.none"}, false},
      {{ethernet(3, {"169.254.7.7/16"})}, {"adapter.nodhcp"}, false},
      {{ethernet(3, {"192.168.1.10/24"}, 10)}, {"adapter.slowlink"}, true},
  };
  for (const Row& r : rows) {
    Snapshot s;
    s.OS = "windows";
    s.Adapters = r.adapters;
    s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 3}};
    analysis a = analyze(s);
    std::vector<std::string> got;
    // Bare snapshots can raise findings from other analysers, so only those of this section are
    // compared.
    for (const std::string& id : findingIds(a))
      if (id.rfind("adapter.", 0) == 0) got.push_back(id);
    EXPECT_EQ(got, r.findings);
    ASSERT_NE(rowOf(a, "adapter.physical"), nullptr);
    EXPECT_EQ(rowOf(a, "adapter.physical")->ok, r.physical);
  }
  Snapshot s;
  s.OS = "windows";
  // 100 Mbit/s is above the slow limit, and the speed is still printed at the end of the line.
  s.Adapters = {ethernet(3, {"192.168.1.10/24"}, 100)};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "adapter.physical")->detail,
            "Ethernet (Intel(R) Ethernet): подключён, адрес от роутера, 100 Мбит/с");
}

TEST(AdapterFindings, AFailedAdapterSectionLeavesOnlyItsRow) {
  Snapshot s;
  s.OS = "windows";
  s.setErr("adapters", base::Error("список адаптеров: отказано"));
  analysis a = analyze(s);
  ASSERT_NE(rowOf(a, "adapter.physical"), nullptr);
  // An ok without a value means not checked, which is different from false. No finding may follow
  // from a list that was never read.
  EXPECT_FALSE(rowOf(a, "adapter.physical")->ok.has_value());
  // The early return in adapters() comes before the IPv6 check, so that row does not exist at all.
  EXPECT_EQ(rowOf(a, "adapter.ipv6"), nullptr);
  EXPECT_TRUE(a.findings.empty() || findingIds(a).empty());
}

// The walk stops at the first uplink's IPv6 default route: a tunnel route listed before it counts, one after does not.
TEST(AdapterFindings, IPv6LeakByTheRoutesUpToTheUplinks) {
  Adapter eth = ethernet(3, {"192.168.1.10/24"});
  // 2a02:: lies in 2000::/3, so this uplink can really carry IPv6; without the address no order of
  // routes would count as a leak.
  eth.IPv6 = {"2a02:6b8::10/64"};
  // This IPv4 half through index 9 is what makes the adapter a tunnel. Without it the check writes
  // no row.
  Route v4{.Dest = "0.0.0.0/1", .IfIndex = 9};
  Route uplink6{.Dest = "::/0", .NextHop = "fe80::1%3", .IfIndex = 3};
  Route tunnel6{.Dest = "::/1", .IfIndex = 9};
  struct Case {
    std::vector<Route> routes;
    bool ok;
    std::string detail;
  };
  // The first two cases hold the same routes and differ only in order. In the first the tunnel's
  // ::/1 is seen before the walk ends at the uplink; in the second the walk ends first and it is a
  // leak. The third has no uplink route for IPv6, so nothing can go around.
  const Case cases[] = {
      {{v4, tunnel6, uplink6}, true, "маршрут IPv6 тоже в туннеле"},
      {{v4, uplink6, tunnel6}, false, "у адаптера «Ethernet» есть IPv6, а туннель забирает только IPv4"},
      {{v4, tunnel6}, true, "у сети нет IPv6 или он идёт в туннель"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "windows";
    s.Adapters = {eth, tunnel(9)};
    s.Routes = c.routes;
    analysis a = analyze(s);
    ASSERT_NE(rowOf(a, "adapter.ipv6"), nullptr) << c.detail;
    EXPECT_EQ(rowOf(a, "adapter.ipv6")->ok, c.ok) << c.detail;
    EXPECT_EQ(rowOf(a, "adapter.ipv6")->detail, c.detail);
    EXPECT_EQ(a.has("ipv6.leak"), !c.ok) << c.detail;
  }
  // The plain leak: the tunnel has no IPv6 route of any kind, and the uplink has one.
  Snapshot leak;
  leak.OS = "windows";
  leak.Adapters = {eth, tunnel(9)};
  leak.Routes = {v4, uplink6};
  analysis a = analyze(leak);
  EXPECT_EQ(rowOf(a, "adapter.ipv6")->ok, false);
  EXPECT_TRUE(a.has("ipv6.leak"));

  // An uplink with IPv6 but no VPN: silence, not a passed row.
  Snapshot noTunnel;
  noTunnel.OS = "windows";
  noTunnel.Adapters = {eth};
  EXPECT_EQ(rowOf(analyze(noTunnel), "adapter.ipv6"), nullptr);
}

TEST(RouteFindings, DefaultRouteNeedsAWholePrefixThroughAnUplink) {
  struct Row {
    std::vector<Route> routes;
    bool ok;
    bool nodefault;
  };
  // Only the first row passes. The others fail for one reason each: two halves instead of one
  // whole prefix, a route through the VPN adapter, a route of the other family, and an index that
  // no adapter in the snapshot has.
  const Row rows[] = {
      {{{.Dest = "0.0.0.0/0", .IfIndex = 3, .Metric = 25}}, true, false},
      {{{.Dest = "0.0.0.0/1", .IfIndex = 3}, {.Dest = "128.0.0.0/1", .IfIndex = 3}}, false, true},
      {{{.Dest = "0.0.0.0/0", .IfIndex = 9}}, false, true},  // through the VPN only
      {{{.Dest = "::/0", .IfIndex = 3}}, false, true},
      {{{.Dest = "0.0.0.0/0", .IfIndex = 42}}, false, true},
  };
  for (const Row& r : rows) {
    Snapshot s;
    s.OS = "windows";
    s.Adapters = {ethernet(3, {"192.168.1.10/24"}), tunnel(9)};
    s.Routes = r.routes;
    analysis a = analyze(s);
    ASSERT_NE(rowOf(a, "route.default"), nullptr);
    // The rows have no names, so the first destination is printed to tell which one failed.
    EXPECT_EQ(rowOf(a, "route.default")->ok, r.ok) << r.routes[0].Dest;
    EXPECT_EQ(a.has("route.nodefault"), r.nodefault) << r.routes[0].Dest;
  }
  Snapshot s;
  s.OS = "windows";
  s.Adapters = {ethernet(3, {"192.168.1.10/24"})};
  // The second route has the lower metric and still comes second in the text: the order of the
  // table is kept. An index without an adapter is shown by its number.
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 3, .Metric = 25}, {.Dest = "0.0.0.0/0", .IfIndex = 42, .Metric = 5}};
  EXPECT_EQ(rowOf(analyze(s), "route.default")->detail,
            "0.0.0.0/0 → Ethernet (метрика 25); 0.0.0.0/0 → адаптер 42 (метрика 5)");

  // With no adapter the missing route is not reported as a fault of its own; being offline is
  // already the finding adapter.none.
  Snapshot offline;
  offline.OS = "windows";
  analysis a = analyze(offline);
  EXPECT_EQ(rowOf(a, "route.default")->ok, true);
  EXPECT_EQ(rowOf(a, "route.default")->detail, "нет");
  EXPECT_FALSE(a.has("route.nodefault"));
}

TEST(AdapterFindings, NameLists) {
  // " A " folds to "a" and the blank is dropped, which leaves five names: one over the default
  // limit of 4, so all are printed.
  EXPECT_EQ(nameList({"a", " A ", "b", "", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(nameList({"a", "b", "c", "d", "e", "f"}), "a, b, c, d и ещё 2");
  // Three names against a limit of 1 are more than one over it, so the list is cut after the first
  // and the other two are counted.
  EXPECT_EQ(nameList({"a", "b", "c"}, 1), "a и ещё 2");
}

}  // namespace
}  // namespace doctor::analyze

namespace doctor::analyze {
namespace {

TEST(HostsFindings, OwnPopularAndAdBlockingLines) {
  Snapshot s;
  s.OS = "windows";  // the hosts file is a Windows section
  s.OwnDomains = {"orvanta.test"};
  // One entry of each kind: an own domain, an ad host sent to nowhere, and a line that redirects
  // two popular sites at once. The ad line must be counted in the detail but not quoted with the
  // others.
  s.Hosts = collect::HostsFile{.Path = "hosts",
                               .Lines = 4,
                               .Entries = {{.Line = 1, .IP = "203.0.113.66", .Names = {"api.orvanta.test"}},
                                           {.Line = 2, .IP = "0.0.0.0", .Names = {"ads.youtube.com"}},
                                           {.Line = 3, .IP = "10.1.1.1", .Names = {"www.youtube.com", "t.me"}}}};
  analysis a = analyze(s);
  const ipc::Check* row = rowOf(a, "dns.hosts");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ok, false);
  EXPECT_EQ(row->detail,
            "строка 1: api.orvanta.test → 203.0.113.66; строка 3: www.youtube.com t.me → 10.1.1.1; записей, "
            "закрывающих рекламу: 1 (не трогаем)");
  EXPECT_TRUE(a.has("hosts.own"));
  EXPECT_TRUE(a.has("hosts.popular"));
  // Each finding about the hosts file must offer the same repair, since one restore deals with
  // them all.
  for (const finding& x : a.findings) {
    if (x.f.id.starts_with("hosts.")) {
      EXPECT_EQ(x.f.fix->action, "hosts.restore");
    }
  }

  // Its closing sentence warns of IPv6 through our tunnel only where that is cut after its connect.
  auto closing = [&s] {
    analysis r = analyze(s);
    const finding* f = lookup::findingOf(r, "hosts.popular");
    return f == nullptr ? std::string() : f->f.detail.substr(f->f.detail.rfind(". ") + 2);
  };
  // Without a probe the sentence says only that the browser may use IPv6; an accepted probe makes
  // it certain, and GamesOnly takes it back to "may" even with that probe.
  EXPECT_TRUE(closing().starts_with("После починки браузер может ходить к этим сайтам и по IPv6")) << closing();
  s.Net.IPv6 = collect::IPv6Probe{.Result = "accepted"};
  EXPECT_TRUE(closing().starts_with("После починки браузер пойдёт к этим сайтам и по IPv6")) << closing();
  s.GamesOnly = true;
  EXPECT_TRUE(closing().starts_with("После починки браузер может ходить")) << closing();

  // Both things are needed: a name that looks like an ad host and an address that leads nowhere.
  // The site itself, with or without www, is a blocked site and not ad blocking, a LAN address is
  // a redirect, and a content host on loopback is not an ad host.
  EXPECT_TRUE(hostsAdblock("0.0.0.0", "ads.youtube.com"));
  EXPECT_FALSE(hostsAdblock("0.0.0.0", "youtube.com"));
  EXPECT_FALSE(hostsAdblock("0.0.0.0", "www.youtube.com"));
  EXPECT_FALSE(hostsAdblock("192.168.1.1", "ads.youtube.com"));
  EXPECT_FALSE(hostsAdblock("127.0.0.1", "cdn.telegram.org"));

  Snapshot failed;
  failed.OS = "windows";
  failed.setErr("hosts", base::Error("файл hosts слишком большой (40 МБ)"));
  analysis b = analyze(failed);
  ASSERT_NE(rowOf(b, "dns.hosts"), nullptr);
  // An unreadable hosts file leaves the row without a verdict instead of a pass.
  EXPECT_FALSE(rowOf(b, "dns.hosts")->ok.has_value());
}

}  // namespace
}  // namespace doctor::analyze

namespace doctor::analyze {
namespace {

TEST(AdapterFindings, WiFiSignal) {
  struct Row {
    int64_t signal;
    bool weak;
  };
  // The edges of the weak range: 1 and 39 are inside, 0 and 40 are outside.
  for (Row r : {Row{39, true}, {40, false}, {0, false}, {1, true}}) {
    Snapshot s;
    s.OS = "windows";
    // The second interface has a signal of 5 but is not connected. If it were counted, wifi.weak
    // would also appear in the runs with 40 and 0.
    s.WiFi = {{.Name = "Wi-Fi", .Connected = true, .Band = "5 GHz", .Channel = 36, .RxMbps = 573.5, .Signal = r.signal},
              {.Name = "Wi-Fi 2", .Connected = false, .Signal = 5}};
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "adapter.wifi");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ok, !r.weak) << r.signal;
    EXPECT_EQ(a.has("wifi.weak"), r.weak) << r.signal;
    if (r.signal == 39) {
      // All optional parts are present here, and 573.5 is printed as 574 because the format keeps
      // no decimals.
      EXPECT_EQ(row->detail, "сигнал 39%, 5 GHz, канал 36, приём 574 Мбит/с");
    }
  }
  Snapshot failed;
  failed.OS = "windows";
  failed.setErr("wifi", base::Error("netsh wlan: нет ответа"));
  // The weak interface is there on purpose: data left in a failed section must not be judged, so
  // not even a row appears.
  failed.WiFi = {{.Name = "Wi-Fi", .Connected = true, .Signal = 10}};
  EXPECT_EQ(rowOf(analyze(failed), "adapter.wifi"), nullptr);
}

TEST(AdapterFindings, GhostAndBrokenVPNDevices) {
  Snapshot s;
  s.OS = "windows";
  s.ensureErrors();
  s.Adapters = {ethernet(3, {"192.168.1.10/24"})};
  // Present is false unless set, so the first device is a ghost. The second is present with a
  // problem other than 22 and counts as broken. The third has the same status but its problem is
  // the name of number 22.
  s.Devices = {
      {.Name = "Wintun Userspace Tunnel", .InstanceID = "SWD\\WINTUN\\{A}", .HardwareIDs = {"Wintun"}},
      {.Name = "TAP-Windows Adapter V9",
       .InstanceID = "ROOT\\NET\\0001",
       .Status = "Error",
       .Present = true,
       .Problem = "28"},
      {.Name = "TAP-Windows Adapter V9 #2",
       .InstanceID = "ROOT\\NET\\0002",
       .Status = "Error",
       .Present = true,
       .Problem = "CM_PROB_DISABLED"},                               // switched off by hand
      {.Name = "Intel(R) Ethernet", .InstanceID = "PCI\\VEN_8086"},  // absent, but no VPN's
  };
  analysis a = analyze(s);
  ASSERT_NE(rowOf(a, "adapter.ghost"), nullptr);
  EXPECT_EQ(rowOf(a, "adapter.ghost")->ok, false);
  EXPECT_EQ(rowOf(a, "adapter.ghost")->detail,
            "Wintun Userspace Tunnel — скрытый; TAP-Windows Adapter V9 — ошибка драйвера");
  // Points into a.findings, so a must stay alive and unchanged while the finding is read.
  const finding* ghost = nullptr;
  for (const finding& x : a.findings)
    if (x.f.id == "adapter.ghost") ghost = &x;
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->f.title, "Остались скрытые адаптеры от VPN-программ: 1");
  ASSERT_TRUE(ghost->f.fix);
  EXPECT_EQ(ghost->f.fix->action, "adapters.ghost.remove");
  // Removing devices cannot be taken back by the program's user in one step, so the fix has to
  // carry the risky mark.
  EXPECT_TRUE(ghost->f.fix->risky);
  EXPECT_TRUE(a.has("adapter.broken"));

  Snapshot failed;
  failed.OS = "windows";
  failed.Adapters = {ethernet(3, {"192.168.1.10/24"})};
  failed.setErr("devices", base::Error("PowerShell ничего не ответил"));
  analysis b = analyze(failed);
  EXPECT_EQ(rowOf(b, "adapter.ghost")->ok, std::nullopt);
  // This title differs from the one of a finished check, which also speaks of broken adapters; it
  // shows that the row came from the skipped path.
  EXPECT_EQ(rowOf(b, "adapter.ghost")->title, "Скрытые адаптеры VPN");
  // A failed device list ends only its own part: the bindings are still judged after it.
  EXPECT_NE(rowOf(b, "adapter.bindings"), nullptr);
}

TEST(AdapterFindings, FilterOfAVPNThatDoesNotRun) {
  Snapshot s;
  s.OS = "windows";
  s.ensureErrors();
  s.Adapters = {ethernet(3, {"192.168.1.10/24"})};
  // The first filter belongs to a VPN that is not running and causes the finding. The second is
  // enabled but matches no VPN, so it is only listed. The third is disabled and must not show up
  // in the detail.
  s.Bindings = {{.Adapter = "Ethernet", .ComponentID = "wg_flt", .DisplayName = "WireGuard Filter", .Enabled = true},
                {.Adapter = "Ethernet", .ComponentID = "npcap", .DisplayName = "Npcap Packet Driver", .Enabled = true},
                {.Adapter = "Wi-Fi", .ComponentID = "wg_flt", .DisplayName = "WireGuard Filter", .Enabled = false}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "adapter.bindings")->ok, false);
  EXPECT_EQ(rowOf(a, "adapter.bindings")->detail, "WireGuard Filter (Ethernet); Npcap Packet Driver (Ethernet)");
  EXPECT_TRUE(a.has("adapter.ndis"));
  // The same snapshot with the program running: the process's Sig equals the name of the filter's
  // signature, so the filter is no longer a leftover.
  s.Processes.push_back({.PID = 7, .Name = "wireguard.exe", .Sig = "WireGuard"});
  EXPECT_FALSE(analyze(s).has("adapter.ndis"));
}

}  // namespace
}  // namespace doctor::analyze

namespace doctor::analyze {
namespace {

using lookup::findingOf;

// An adapter that is recognised by its description alone; it has no address and is not marked as
// hardware.
Adapter vpnAdapter(uint32_t index, std::string name, std::string description) {
  return {.Index = index, .Name = std::move(name), .Description = std::move(description), .IfType = 53, .Up = true};
}

// The other VPNs in every mode they can be in, in a run of its own and in one the own client asked for.
TEST(AdapterFindings, OtherVPNsAndTheirCollisions) {
  const Adapter wg = vpnAdapter(9, "wg0", "WireGuard Tunnel");
  const Adapter tap = vpnAdapter(10, "Ethernet 3", "TAP-Windows Adapter V9");
  const Adapter cisco = vpnAdapter(11, "Ethernet 4", "Cisco AnyConnect Virtual Miniport Adapter");
  // Sig links a process to an adapter's VPN. Without the matching process the same adapter with
  // the same route is only a leftover.
  const collect::Process wgRuns{.PID = 7, .Name = "wireguard.exe", .Sig = "WireGuard"};
  const collect::Process ovpnRuns{.PID = 8, .Name = "openvpn.exe", .Sig = "OpenVPN"};
  const collect::Process ciscoRuns{.PID = 9, .Name = "vpnagent.exe", .Sig = "Cisco AnyConnect"};
  struct Case {
    std::string_view name;
    std::vector<Adapter> vpns;
    std::vector<collect::Process> procs;
    bool own;
    bool rowOK;
    std::string detail;
    std::vector<std::string> findings;  // the vpn.* ones, in the order they sort
    std::string title;                  // of the first of them
  };
  // The first two cases differ only in who asked for the run: alone, one VPN is a remark; beside
  // the own client it is a conflict and fails the row. In the company case two are active but only
  // one is ordinary, so it is not "two at once". In the last case no process runs, so the VPN is
  // listed without a finding.
  const Case cases[] = {
      {"one in TUN mode",
       {wg},
       {wgRuns},
       false,
       true,
       "WireGuard (режим TUN, весь трафик через него, программа запущена)",
       {"vpn.active"},
       "Включён VPN: WireGuard в режиме TUN"},
      {"one while the own client runs",
       {wg},
       {wgRuns},
       true,
       false,
       "WireGuard (режим TUN, весь трафик через него, программа запущена)",
       {"vpn.conflict"},
       "Мешает другой VPN: WireGuard в режиме TUN"},
      {"two at once",
       {wg, tap},
       {wgRuns, ovpnRuns},
       false,
       false,
       "WireGuard (режим TUN, весь трафик через него, программа запущена); OpenVPN (режим TUN, весь трафик через "
       "него, программа запущена)",
       {"vpn.two"},
       "Включены два VPN сразу: WireGuard и OpenVPN"},
      {"one beside a company's",
       {cisco, wg},
       {wgRuns, ciscoRuns},
       false,
       true,
       "Cisco AnyConnect (режим TUN, весь трафик через него, программа запущена); WireGuard (режим TUN, весь трафик "
       "через него, программа запущена)",
       {"vpn.active", "vpn.corporate"},
       "Включён VPN: WireGuard в режиме TUN"},
      {"routes left, nothing runs",
       {wg},
       {},
       false,
       true,
       "WireGuard (маршруты остались, а программа не работает)",
       {},
       ""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "windows";
    s.OwnClient = c.own;
    s.Adapters = {ethernet(3, {"192.168.1.10/24"})};
    s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 3}};
    for (const Adapter& v : c.vpns) {
      s.Adapters.push_back(v);
      s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = v.Index});
    }
    s.Processes = c.procs;
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "adapter.foreign");
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->ok, c.rowOK) << c.name;
    EXPECT_EQ(row->detail, c.detail) << c.name;
    std::vector<std::string> got;
    // Only the ids of this group are compared, so findings of other analysers cannot disturb the
    // cases.
    for (const std::string& id : findingIds(a))
      if (id.starts_with("vpn.")) got.push_back(id);
    EXPECT_EQ(got, c.findings) << c.name;
    if (!c.findings.empty()) {
      EXPECT_EQ(findingOf(a, c.findings[0])->f.title, c.title) << c.name;
    }
  }

  {
    // Three at once are named as three.
    Snapshot s;
    s.OS = "windows";
    s.Adapters = {ethernet(3, {"192.168.1.10/24"}), wg, tap, vpnAdapter(12, "Ethernet 5", "Wintun Userspace Tunnel")};
    s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 3}};
    // The third adapter has routes but no process in the list, and it still counts as active,
    // unlike the WireGuard adapter in the case with routes left behind.
    for (uint32_t index : {9u, 10u, 12u}) s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = index});
    s.Processes = {wgRuns, ovpnRuns};
    analysis a = analyze(s);
    // The label is asked from the same function the product uses, so the test does not fix its
    // wording. Index 3 is the Wintun adapter, after the uplink, wg and tap.
    const std::string third = collect::adapterLabel(s.Adapters[3]);
    ASSERT_TRUE(findingOf(a, "vpn.two"));
    EXPECT_EQ(findingOf(a, "vpn.two")->f.title, "Включены три VPN сразу: WireGuard, OpenVPN и " + third);
    // The summary is the closing sentence of the finding, with the names in brackets instead of
    // after a colon.
    EXPECT_EQ(a.summary(), "Включены три VPN сразу (WireGuard, OpenVPN и " + third + ") — оставьте один.");
  }

  Snapshot none;
  none.OS = "windows";
  none.Adapters = {ethernet(3, {"192.168.1.10/24"})};
  analysis a = analyze(none);
  EXPECT_EQ(rowOf(a, "adapter.foreign")->ok, true);
  // With nothing to list, the detail falls back to the given words instead of staying empty.
  EXPECT_EQ(rowOf(a, "adapter.foreign")->detail, "не включены");
}

// A program without an adapter takes the traffic through the system proxy it set, and only while that proxy lives.
TEST(AdapterFindings, AVPNSeenThroughItsLiveProxy) {
  for (bool live : {true, false}) {
    Snapshot s;
    s.OS = "windows";
    s.ensureErrors();
    // With the own client running, the other program must be reported as a conflict and not just
    // mentioned.
    s.OwnClient = true;
    s.Adapters = {ethernet(3, {"192.168.1.10/24"})};
    s.Processes = {{.PID = 7, .Name = "happ.exe", .Sig = "Happ"}};
    s.UserProxies = {{.SID = "S-1-5-21-1", .Current = true, .Enabled = true, .Server = "127.0.0.1:10808"}};
    // The proxy setting points to port 10808. In the dead run the program listens on port 1, so
    // nothing answers at the address that was set.
    s.Listeners = {{.Addr = "127.0.0.1", .Port = static_cast<uint16_t>(live ? 10808 : 1), .Process = "happ.exe"}};
    analysis a = analyze(s);
    if (!live) {
      // The process and the proxy setting are both still there, but without a listener the proxy
      // carries no traffic, so the program is not even listed.
      EXPECT_EQ(rowOf(a, "adapter.foreign")->detail, "не включены");
      EXPECT_FALSE(a.has("vpn.conflict"));
      continue;
    }
    EXPECT_EQ(rowOf(a, "adapter.foreign")->detail, "Happ (системный прокси, программа запущена)");
    EXPECT_EQ(rowOf(a, "adapter.foreign")->ok, false);
    const finding* x = findingOf(a, "vpn.conflict");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->f.severity, "critical");
    // The words for the proxy mode must appear instead of those for TUN: this VPN has no adapter
    // to point at.
    EXPECT_EQ(x->summary, "Мешает другой VPN: Happ в режиме системного прокси — выключите его.");
    EXPECT_EQ(x->f.detail,
              "Happ забирает трафик себе, и два VPN мешают друг другу. Выключите Happ и подключите Orvanta VPN снова.");
  }
}

}  // namespace
}  // namespace doctor::analyze
