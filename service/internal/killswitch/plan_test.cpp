/*
 * Checks the planner as a pure function, without any filtering platform. The planning tests build
 * a policy, pass it to plan and compare rule counts, names or whole rules layer by layer; several
 * start from the shared tunPolicy fixture and change one field. The expected counts are sums of
 * the rule groups a policy switches on, so adding a rule or a prefix to the planner means updating
 * them here. The last test covers the layer keys and the text form of Guid, which need no policy.
 */
#include "service/internal/killswitch/plan.hpp"

#include "service/internal/killswitch/fixtures_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace killswitch {
namespace {

// Keeps the order of the plan, so callers can compare whole lists or pick a name by its position.
std::vector<std::string> namesOn(const std::vector<rule>& rules, uint8_t l) {
  std::vector<std::string> out;
  for (const rule& r : rules)
    if (r.Layer.value == l) out.push_back(r.Name);
  return out;
}

// The layer value indexes the array directly, so each rule must carry a value below kLayers.
std::array<size_t, kLayers> counts(const std::vector<rule>& rules) {
  std::array<size_t, kLayers> c{};
  for (const rule& r : rules) c[r.Layer.value]++;
  return c;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Plan, FullPolicyLayersInOrder) {
  auto rules = plan(tunPolicy());
  // Layer 0 has 5 program, loopback and tunnel permits, 3 DNS blocks, 6 local networks, DHCP and
  // the catch-all: 16. Layer 2 lacks the DNS blocks: 13. The IPv6 layers are closed in this
  // fixture, so they lose the doctor and the tunnel and have only 2 local networks: 10 and 7.
  EXPECT_EQ(counts(rules), (std::array<size_t, kLayers>{16, 10, 13, 7}));
  EXPECT_EQ(namesOn(rules, 0),
            (std::vector<std::string>{
                "xray", "loopback", "служба", "«Zuzero»", "туннель", "DNS мимо туннеля (UDP 53)",
                "DNS мимо туннеля (TCP 53)", "DNS мимо туннеля (TCP 853)", "локальная сеть 10.0.0.0/8",
                "локальная сеть 172.16.0.0/12", "локальная сеть 192.168.0.0/16", "локальная сеть 169.254.0.0/16",
                "локальная сеть 224.0.0.0/4", "локальная сеть 255.255.255.255/32", "DHCP", "всё остальное"}));
  EXPECT_EQ(namesOn(rules, 3), (std::vector<std::string>{"xray", "loopback", "служба", "локальная сеть fe80::/10",
                                                         "локальная сеть ff00::/8", "DHCPv6", "всё остальное"}));
  // Layers appear in order 0..3, never interleaved.
  EXPECT_TRUE(std::is_sorted(rules.begin(), rules.end(),
                             [](const rule& a, const rule& b) { return a.Layer.value < b.Layer.value; }));
}

TEST(Plan, RuleFieldsCarryTheirConditions) {
  auto rules = plan(tunPolicy());
  // Dereferences the match at once, so the name must exist on that layer in the plan.
  auto find = [&](uint8_t l, std::string_view name) {
    return *std::find_if(rules.begin(), rules.end(),
                         [&](const rule& r) { return r.Layer.value == l && r.Name == name; });
  };
  // Comparing whole rules also proves that the fields not listed kept their defaults, so a stray
  // condition fails the test.
  EXPECT_EQ(find(0, "xray"),
            (rule{.Name = "xray", .Layer = {0}, .Weight = 15, .Permit = true, .App = "C:\\VPN\\xray.exe"}));
  EXPECT_EQ(find(2, "loopback"),
            (rule{.Name = "loopback", .Layer = {2}, .Weight = 14, .Permit = true, .Loopback = true}));
  EXPECT_EQ(find(0, "туннель"), (rule{.Name = "туннель", .Layer = {0}, .Weight = 12, .Permit = true, .TunLUID = 42}));
  EXPECT_EQ(find(1, "DNS мимо туннеля (TCP 853)"),
            (rule{.Name = "DNS мимо туннеля (TCP 853)", .Layer = {1}, .Weight = 11, .Proto = 6, .RemotePort = 853}));
  EXPECT_EQ(find(1, "DHCPv6"), (rule{.Name = "DHCPv6",
                                     .Layer = {1},
                                     .Weight = 10,
                                     .Permit = true,
                                     .Proto = 17,
                                     .LocalPort = 546,
                                     .RemotePort = 547}));
  EXPECT_EQ(
      find(2, "DHCP"),
      (rule{
          .Name = "DHCP", .Layer = {2}, .Weight = 10, .Permit = true, .Proto = 17, .LocalPort = 68, .RemotePort = 67}));
  EXPECT_EQ(find(0, "локальная сеть 172.16.0.0/12").Remote, net::Prefix::Parse("172.16.0.0/12").value());
  EXPECT_EQ(find(3, "всё остальное"), (rule{.Name = "всё остальное", .Layer = {3}, .Weight = 0}));
}

struct shapeCase {
  const char* what;
  Policy policy;
  std::array<size_t, kLayers> counts;
};

TEST(Plan, ShapesOfPolicies) {
  Policy dnsOnly{.BlockOutsideDNS = true, .XrayPath = "x", .ServicePath = "s"};
  // An IPv6 layer here gets xray, loopback, the service, two local networks, DHCPv6 and the
  // catch-all: 7. An IPv4 layer gets just the five permits.
  Policy v6Only{.BlockIPv6 = true, .XrayPath = "x", .ServicePath = "s", .DoctorPath = "d", .TunLUID = 7};
  // Portal replaces three DNS blocks with four sign-in permits on layer 0, 16 - 3 + 4 = 17, and
  // only removes the blocks on layer 1, 10 - 3 = 7.
  Policy portal = tunPolicy();
  portal.Portal = true;
  // The IPv4 layers keep only xray and loopback; the IPv6 ones add two local networks, DHCPv6 and
  // the catch-all, 6 in all.
  Policy portalNoBlock{.BlockOutsideDNS = true, .BlockIPv6 = true, .XrayPath = "x", .Portal = true};
  // Layers 0 and 2 lose one rule each; the closed IPv6 layers had no tunnel permit to lose.
  Policy noTun = tunPolicy();
  noTun.TunLUID = 0;
  const shapeCase cases[] = {
      {"empty, whatever else it holds", Policy{.XrayPath = "x", .TunLUID = 9, .Portal = true}, {0, 0, 0, 0}},
      // Permits and the DNS blocks only, on the connect layers; no catch-all anywhere.
      {"BlockOutsideDNS alone", dnsOnly, {6, 6, 3, 3}},
      // IPv4 layers: permits only; IPv6 layers closed, without the doctor or the tunnel.
      {"BlockIPv6 alone", v6Only, {5, 7, 5, 7}},
      // No DNS blocks at all; four sign-in permits on layer 0 only; catch-alls stay.
      {"Portal with Block", portal, {17, 7, 13, 7}},
      {"Portal without Block", portalNoBlock, {2, 6, 2, 6}},
      {"no tunnel", noTun, {15, 10, 12, 7}},
  };
  for (const auto& c : cases) {
    auto rules = plan(c.policy);
    EXPECT_EQ(counts(rules), c.counts) << c.what;
    bool catchAll = false, dns = false, signIn = false;
    for (const rule& r : rules) {
      // IPv6 layers are left out because BlockIPv6 alone gives them a catch-all; on IPv4 its
      // presence must equal Block.
      catchAll |= r.Name == "всё остальное" && !r.Layer.v6();
      dns |= r.Name.starts_with("DNS мимо");
      signIn |= r.Name.starts_with("вход в сеть Wi-Fi: ");
      if (r.Name.starts_with("DNS мимо")) {
        EXPECT_TRUE(r.Layer.connect()) << c.what;
      }
      if (r.Name.starts_with("вход в сеть Wi-Fi: ")) {
        EXPECT_EQ(r.Layer.value, 0) << c.what;
      }
    }
    EXPECT_EQ(catchAll, c.policy.Block) << c.what;
    EXPECT_EQ(dns, (c.policy.Block || c.policy.BlockOutsideDNS) && !c.policy.Portal) << c.what;
    EXPECT_EQ(signIn, c.policy.Portal && c.policy.Block) << c.what;
  }
  auto portalRules = plan(portal);
  // Five permits come first, so the four sign-in rules take positions 5 to 8, ahead of the local
  // networks.
  EXPECT_EQ(namesOn(portalRules, 0)[5], "вход в сеть Wi-Fi: DNS (UDP 53)");
  EXPECT_EQ(namesOn(portalRules, 0)[8], "вход в сеть Wi-Fi: HTTPS");
}

TEST(Plan, TunnelAndDoctorLeaveClosedIPv6Layers) {
  for (bool v6 : {false, true}) {
    Policy p = tunPolicy();
    p.BlockIPv6 = v6;
    auto rules = plan(p);
    for (uint8_t l = 0; l < kLayers; l++) {
      bool closed = v6 && layer{l}.v6();
      EXPECT_EQ(has(namesOn(rules, l), "туннель"), !closed) << int(l);
      EXPECT_EQ(has(namesOn(rules, l), "«Zuzero»"), !closed) << int(l);
      // The xray permit must survive on closed layers too.
      EXPECT_TRUE(has(namesOn(rules, l), "xray"));
    }
  }
}

TEST(Plan, LayerKeysAndGuidText) {
  EXPECT_EQ(layer{0}.key()->ToString(), "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}");
  EXPECT_EQ(layer{3}.key()->ToString(), "{A3B42C97-9F04-4672-B87E-CEE9C483257F}");
  // 4 is the first value past the key table.
  EXPECT_FALSE(layer{4}.key());
  EXPECT_EQ(Guid::Parse("6f1c2a7e-3b54-4e2d-9a61-0d5e7c21f401")->ToString(), "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F401}");
  // In turn: empty, one digit short, a plus sign in place of a dash, and a last character that is
  // not a hex digit.
  for (const char* bad : {"", "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F40}", "6F1C2A7E+3B54-4E2D-9A61-0D5E7C21F401",
                          "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F40G}"})
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
}

}  // namespace
}  // namespace killswitch
