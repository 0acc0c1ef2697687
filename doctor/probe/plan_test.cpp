// Binding past a VPN, the probe targets, and the probe groups' titles.
#include "doctor/probe/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "doctor/probe/dns.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"
#include "os/adapters/adapters.hpp"

namespace doctor::probe {
namespace {

using collect::Adapter;
using collect::Snapshot;

constexpr uint32_t kEthernet = 6;

Adapter nic(uint32_t index, std::string name, uint32_t metric, std::vector<std::string> gateways = {"192.168.1.1"}) {
  return Adapter{.Index = index,
                 .Name = std::move(name),
                 .Description = "Realtek PCIe GbE",
                 .IfType = kEthernet,
                 .Up = true,
                 .Hardware = true,
                 .IPv4 = {"192.168.1.10/24"},
                 .Gateways = std::move(gateways),
                 .Metric4 = metric};
}

// A provider's L2TP connection, as Windows lists it.
Adapter providersLine() {
  return Adapter{.Index = 98,
                 .Name = "Beeline",
                 .IfType = 23,
                 .Up = true,
                 .IPv4 = {"95.25.1.2/32"},
                 .RAS = "vpn",
                 .RASLine = "l2tp"};
}

Adapter ours(uint32_t index) {
  return Adapter{.Index = index, .Name = "Orvanta VPN", .IfType = 53, .Up = true, .IPv4 = {"10.66.0.2/32"}};
}

TEST(PickBind, PastTheVPNThatHoldsTheDefaultRoute) {
  Snapshot s;
  s.Adapters = {ours(20), nic(5, "Ethernet 2", 50), nic(4, "Ethernet", 25)};
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 20}};
  auto [a, label] = pickBind(s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "Ethernet");
  EXPECT_EQ(label, "Orvanta VPN");

  s.Adapters[2].Metric4 = 50;  // equal metrics: the first listed
  EXPECT_EQ(pickBind(s).first->Name, "Ethernet 2");
}

TEST(PickBind, OnlyTheDefaultOrItsHalvesCount) {
  Snapshot s;
  s.Adapters = {ours(20), nic(4, "Ethernet", 25)};
  s.Routes = {{.Dest = "0.0.0.0/1", .IfIndex = 20}, {.Dest = "128.0.0.0/1", .IfIndex = 20}};
  EXPECT_NE(pickBind(s).first, nullptr);
  s.Routes = {{.Dest = "10.0.0.0/8", .IfIndex = 20}, {.Dest = "0.0.0.0/0", .IfIndex = 4}};
  auto [a, label] = pickBind(s);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(label, "");
  s.Adapters[0].Up = false;
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 20}};
  EXPECT_EQ(pickBind(s).first, nullptr);  // a VPN that is down is in nobody's way
}

TEST(PickBind, NoUsableUplinkLeavesTheVPNsLabel) {
  Snapshot s;
  Adapter linkLocal = nic(4, "Ethernet", 25);
  linkLocal.IPv4 = {"169.254.10.1/16"};
  Adapter noGateway = nic(5, "Ethernet 2", 25, {});
  Adapter down = nic(6, "Ethernet 3", 25);
  down.Up = false;
  s.Adapters = {ours(20), linkLocal, noGateway, down};
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 20}};
  auto [a, label] = pickBind(s);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(label, "Orvanta VPN");

  NetEnv env = newNetEnv(nullptr);
  bindProbes(s, env);
  EXPECT_FALSE(env.bound);
  EXPECT_EQ(s.Net.ViaVPN, "Orvanta VPN");
  EXPECT_EQ(s.Net.BoundIf, "");
}

TEST(Targets, DNSServersAndGatewaysOfUpUplinksOnce) {
  Snapshot s;
  Adapter a = nic(4, "Ethernet", 25, {"192.168.1.1", "fe80::1"});
  a.DNS = {"192.168.1.1", "fe80::53"};
  a.DNSManual = {"8.8.8.8"};
  Adapter b = nic(5, "Wi-Fi", 30, {"192.168.1.1", "10.0.0.1"});
  b.DNS = {"8.8.8.8", "10.0.0.1"};
  Adapter down = nic(6, "Ethernet 3", 25, {"172.16.0.1"});
  down.Up = false;
  down.DNS = {"172.16.0.53"};
  s.Adapters = {a, b, down, ours(20)};
  auto dns = adapterDNSTargets(s);
  ASSERT_EQ(dns.size(), 3u);
  EXPECT_EQ(dns[0].Adapter + " " + dns[0].Server, "Ethernet 192.168.1.1");
  EXPECT_EQ(dns[1].Adapter + " " + dns[1].Server, "Ethernet 8.8.8.8");
  EXPECT_EQ(dns[2].Adapter + " " + dns[2].Server, "Wi-Fi 10.0.0.1");
  EXPECT_EQ(gatewayTargets(s), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));
}

// A repair's probes leave as the run's do: every one of them, the NRPT rules' servers too, through the environment
// bound past the VPN on the default route.
TEST(RepairProbes, AllLeavePastTheVPN) {
  Snapshot s;
  s.Adapters = {ours(20), nic(4, "Ethernet", 25)};
  s.Adapters[1].DNS = {"192.168.1.1"};
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 20}};
  s.NRPT = {{.Key = "{5F0C7E21-0B3A-4C55-8D1E-6A7B8C9D0E1F}",
             .Namespaces = std::vector<std::string>{"."},
             .Servers = {"10.255.0.53"}}};
  std::mutex mu;
  std::set<std::string> dialled;
  NetEnv env = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  env.denyDest = [&](std::string_view host, int port) {
    std::lock_guard lock(mu);
    dialled.insert(std::string(host) + ":" + std::to_string(port));
    return true;  // nothing leaves the test
  };
  repairProbes(base::Context::Background(), s, env);
  EXPECT_EQ(s.Net.BoundIf, "Ethernet");
  EXPECT_EQ(dialled, (std::set<std::string>{"192.168.1.1:53", "10.255.0.53:53"}));
  ASSERT_EQ(s.Net.AdapterDNS.size(), 2u);
  EXPECT_EQ(s.Net.AdapterDNS[1].Server, "10.255.0.53");
}

// A provider hands out the internet through a Windows L2TP connection: the Ethernet below it reaches nothing, the
// default route does. Every probe then goes through the connection, so that what it finds there (a refused server of
// ours) is measured, not the network below.
TEST(NetProbes, AProvidersLineCarriesTheProbes) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  ASSERT_TRUE(labctl::Reset());
  Snapshot s;
  s.Adapters = {nic(99, "Ethernet", 25, {"10.77.0.1"}), providersLine()};
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 98}};
  NetEnv env = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  bindProbes(s, env);
  ASSERT_TRUE(env.bound);
  EXPECT_EQ(s.Net.BoundIf, "Ethernet");
  // The network below the line lets nothing out, whichever target plays it.
  env.dialer.deny = [](std::string_view, int) { return true; };
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  throughProviderLine(ctx, s, env);
  EXPECT_EQ(s.Net.DialUp, "Beeline");
  EXPECT_FALSE(env.bound);
  EXPECT_EQ(s.Net.BoundIf, "");

  collect::Progress progress([](const std::string&, int, int) {});
  collect::Options options{.Endpoints = {{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 1}}};
  netProbes(ctx, s, env, progress, s.Net.BoundIf, options);
  EXPECT_TRUE(
      std::any_of(s.Net.Internet.begin(), s.Net.Internet.end(), [](const collect::TCPProbe& p) { return p.OK; }));
  EXPECT_FALSE(s.Net.ViaDefault);
  ASSERT_TRUE(s.Net.Endpoints && s.Net.Endpoints->size() == 1u);
  EXPECT_EQ(s.Net.Endpoints->front().Verdict, "tcp");
  EXPECT_NE(s.Net.Endpoints->front().Detail.find("соединение отклонено"), std::string::npos)
      << s.Net.Endpoints->front().Detail;
}

// The line is taken for the way out only where the probes through the default route really leave by it. With our own
// tunnel or another VPN on top, or the network below preferred by the routing table, the probe "through the line"
// would measure that other way, so the probes stay bound below the line.
TEST(NetProbes, NoProvidersLineUnderAnotherWayOut) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  ASSERT_TRUE(labctl::Reset());
  Adapter line = providersLine();
  line.Metric4 = 10;
  Adapter wg{
      .Index = 97, .Name = "wg0", .Description = "WireGuard Tunnel", .IfType = 53, .Up = true, .IPv4 = {"10.8.0.2/32"}};
  wg.Metric4 = 5;
  const collect::Route lineDefault{.Dest = "0.0.0.0/0", .IfIndex = 98};
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::vector<collect::Route> routes;
  };
  const Case cases[] = {
      {"our tunnel on top",
       {nic(99, "Ethernet", 25, {"10.77.0.1"}), line, ours(20)},
       {lineDefault, {.Dest = "0.0.0.0/1", .IfIndex = 20}, {.Dest = "128.0.0.0/1", .IfIndex = 20}}},
      {"another VPN on top",
       {nic(99, "Ethernet", 25, {"10.77.0.1"}), line, wg},
       {lineDefault, {.Dest = "0.0.0.0/0", .IfIndex = 97}}},
      {"the network below preferred",
       {nic(99, "Ethernet", 2, {"10.77.0.1"}), line},
       {lineDefault, {.Dest = "0.0.0.0/0", .NextHop = "10.77.0.1", .IfIndex = 99}}},
  };
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.Adapters = c.adapters;
    s.Routes = c.routes;
    EXPECT_EQ(providerLine(s), nullptr);
    NetEnv env = newNetEnv([](const base::Context& cx, std::string_view h) { return dns::SystemLookup(cx, h); });
    bindProbes(s, env);
    ASSERT_TRUE(env.bound);
    env.dialer.deny = [](std::string_view, int) { return true; };
    throughProviderLine(ctx, s, env);
    EXPECT_EQ(s.Net.DialUp, "");
    EXPECT_TRUE(env.bound);
    EXPECT_EQ(s.Net.BoundIf, "Ethernet");
  }
  // The line alone on the default route is the way out.
  Snapshot alone;
  alone.Adapters = {nic(99, "Ethernet", 25, {"10.77.0.1"}), line};
  alone.Routes = {lineDefault};
  EXPECT_EQ(providerLine(alone), &alone.Adapters[1]);
}

// A repair looks again the way the run looked: below a provider's line that alone leads out, its probes go through
// the line too, so that the hand-set server that answers there is kept and the one that fails there goes.
TEST(RepairProbes, TakeTheProvidersLineAsTheRunDoes) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
#ifdef _WIN32
  GTEST_SKIP() << "Wine takes a TCP socket's interface binding and ignores it: the network below cannot fail there";
#endif
  ASSERT_TRUE(labctl::Reset());
  Snapshot s;
  Adapter below = nic(999, "Ethernet", 25, {"10.77.0.1"});  // no such interface: nothing leaves below the line
  below.DNSManual = {"203.0.113.20", "77.88.8.8"};
  s.Adapters = {below, providersLine()};
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 98}};
  NetEnv env = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  repairProbes(base::Context::Background().WithTimeout(std::chrono::minutes(2)), s, env);
  EXPECT_EQ(s.Net.DialUp, "Beeline");
  EXPECT_EQ(s.Net.BoundIf, "");
  ASSERT_EQ(s.Net.AdapterDNS.size(), 2u);
  EXPECT_EQ(s.Net.AdapterDNS[0].Server, "203.0.113.20");
  EXPECT_FALSE(s.Net.AdapterDNS[0].OK);
  EXPECT_EQ(s.Net.AdapterDNS[1].Server, "77.88.8.8");
  EXPECT_TRUE(s.Net.AdapterDNS[1].OK) << s.Net.AdapterDNS[1].Err;
}

// Past another VPN the probes leave by the uplink of the lowest metric; a second uplink's servers are asked through
// that second uplink, by the run and by a repair alike, as Windows asks them.
TEST(NetProbes, EachUplinksServersThroughThatUplink) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  ASSERT_TRUE(labctl::Reset());
  auto listed = adapters::List();
  auto routes = adapters::Routes();
  ASSERT_TRUE(listed && routes);
  auto real = adapters::DefaultRouteInterface(*routes, *listed);
  ASSERT_TRUE(real);
  Adapter first = nic(999, "Ethernet", 5, {"10.77.0.1"});  // no such interface: nothing answers through it
  first.DNSManual = {"203.0.113.20"};
  Adapter second = nic(*real, "Ethernet 2", 50, {"10.77.0.1"});
  second.DNSManual = {"77.88.8.8"};
  Adapter wg{
      .Index = 97, .Name = "wg0", .Description = "WireGuard Tunnel", .IfType = 53, .Up = true, .IPv4 = {"10.8.0.2/32"}};
  Snapshot run, s;
  for (Snapshot* x : {&run, &s}) {
    x->Adapters = {wg, first, second};
    x->Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 97}};
  }
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  NetEnv env = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });

  NetEnv runEnv = env;
  bindProbes(run, runEnv);
  ASSERT_TRUE(runEnv.bound);
  EXPECT_EQ(run.Net.BoundIf, "Ethernet");
  auto asked = probeDNSServers(ctx, runEnv, adapterDNSTargets(run), "ya.ru");
  repairProbes(ctx, s, env);
  for (const auto* got : {&asked, &s.Net.AdapterDNS}) {
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Adapter + " " + (*got)[0].Server, "Ethernet 203.0.113.20");
    EXPECT_FALSE((*got)[0].OK);
    EXPECT_EQ((*got)[1].Adapter + " " + (*got)[1].Server, "Ethernet 2 77.88.8.8");
    EXPECT_TRUE((*got)[1].OK) << (*got)[1].Err;
  }
}

TEST(NetProbes, LabNetworkWithoutAVPN) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  ASSERT_TRUE(labctl::Reset());
  Snapshot s;
  s.Adapters = {nic(2, "eth0", 0, {"10.77.0.1"})};
  std::set<std::string> titles;
  collect::Progress progress([&](const std::string& t, int, int) { titles.insert(t); });
  NetEnv env = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  bindProbes(s, env);
  EXPECT_FALSE(env.bound);
  netProbes(base::Context::Background(), s, env, progress, "", {});
  EXPECT_EQ(titles, (std::set<std::string>{std::string(collect::kStepInternet), std::string(collect::kStepOwnServers),
                                           std::string(collect::kStepTunnel), std::string(collect::kStepServers)}));
  ASSERT_EQ(s.Net.Internet.size(), 3u);
  for (const auto& p : s.Net.Internet) EXPECT_TRUE(p.OK) << p.Target << ": " << p.Err;
  EXPECT_FALSE(s.Net.ViaDefault);  // asked only when the probes are bound
  ASSERT_TRUE(s.Net.Captive);
  EXPECT_TRUE(s.Net.Captive->Checked);
  EXPECT_FALSE(s.Net.Captive->Captive);
  ASSERT_TRUE(s.Net.Clock);
  EXPECT_TRUE(s.Net.Clock->OK) << s.Net.Clock->Err;
  ASSERT_TRUE(s.Net.HTTP);
  EXPECT_TRUE(s.Net.HTTP->OK) << s.Net.HTTP->Err;
}

}  // namespace
}  // namespace doctor::probe
