// The IPv6 probe through the own tunnel: the lab plays the target's answers, the tests choose the tunnel's prefixes.
#include "doctor/probe/ipv6tun.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

net::Prefix prefix(std::string_view text) { return *net::Prefix::Parse(text); }
net::IpAddress ip(std::string_view text) { return *net::IpAddress::Parse(text); }

TEST(IPv6Tun, TheOwnTunnelIsTheOneHoldingAnIPv4Default) {
  collect::Adapter eth{
      .Index = 3, .Name = "Ethernet", .IfType = 6, .Up = true, .Hardware = true, .IPv6 = {"2001:db8:77::2/64"}};
  collect::Adapter ours{.Index = 9,
                        .Name = "Orvanta VPN",
                        .Description = "Orvanta VPN Tunnel",
                        .IfType = 53,
                        .Up = true,
                        .IPv4 = {"172.19.0.1/30"},
                        .IPv6 = {"fdfe:dcba:9876::1/126"}};
  collect::Snapshot s;
  s.Adapters = {eth, ours};
  // Ethernet holds the IPv4 default while the tunnel has only "::/0", which holdsDefault passes
  // over because it looks at IPv4 destinations alone.
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 3}, {.Dest = "::/0", .IfIndex = 9}};
  EXPECT_FALSE(ourTunIPv6(s)) << "an IPv6 default alone is no tunnel";
  s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 9});
  ASSERT_TRUE(ourTunIPv6(s));
  // The adapter's address ::1/126 and the network ::/126 must compare equal, so the host bits
  // carry no weight here.
  EXPECT_EQ(*ourTunIPv6(s), std::vector<net::Prefix>{prefix("fdfe:dcba:9876::/126")});
  // "6x" and the empty text after the slash both fail to parse as a number and drop their own
  // entry alone; the third entry still gets through.
  s.Adapters[1].IPv6 = {"fdfe:dcba:9876::1/6x", "fdfe:dcba:9876::1/", "fdfe:dcba:9876::1/126"};
  EXPECT_EQ(*ourTunIPv6(s), std::vector<net::Prefix>{prefix("fdfe:dcba:9876::/126")})
      << "an address whose length is no number is left out";
  // An adapter without IPv6 addresses gives an empty list, not nullopt: the probe still runs, and
  // inTun falls back to private addresses.
  s.Adapters[1].IPv6.clear();
  EXPECT_EQ(ourTunIPv6(s), std::vector<net::Prefix>{});
  s.Adapters[1].Up = false;
  EXPECT_FALSE(ourTunIPv6(s));
}

TEST(IPv6Tun, InsideTheTunnel) {
  const std::vector<net::Prefix> tun = {prefix("fdfe:dcba:9876::/126")};
  // A /126 spans four addresses, ::0 to ::3, so ::2 lies inside.
  EXPECT_TRUE(inTun(ip("fdfe:dcba:9876::2"), tun));
  // Unique local, yet outside: once prefixes are given, the private-address fallback is not
  // consulted.
  EXPECT_FALSE(inTun(ip("fd00::2"), tun));
  EXPECT_FALSE(inTun(std::nullopt, tun));
  // A tunnel without IPv6 addresses of its own: any private address is taken for its.
  EXPECT_TRUE(inTun(ip("fd00::2"), {}));
  EXPECT_TRUE(inTun(ip("10.0.0.2"), {}));
  // The first byte 0x20 masked with 0xFE stays 0x20, so this is not unique local; for fd00::2 the
  // same mask turns 0xFD into the wanted 0xFC.
  EXPECT_FALSE(inTun(ip("2001:db8:77::2"), {}));
}

TEST(IPv6Tun, RefusalReasonsBySystemCode) {
  struct Case {
    uint32_t code;
    std::string_view label;
  };
  // Codes 10013 and 5 share a label, as do 10051 and 1232; 87 matches none of the four checks and
  // gets the general one.
  for (Case c : {Case{10013, "закрыто фильтром"},
                 {5, "закрыто фильтром"},
                 {10061, "соединение отклонено"},
                 {10054, "соединение сброшено"},
                 {10051, "сеть недоступна"},
                 {1232, "сеть недоступна"},
                 {87, "ошибка соединения"}}) {
    // The wrapping must not hide the system code from the checks.
    base::Error e = base::Error::System("connect", c.code).Wrap("проверка IPv6");
    EXPECT_EQ(ipv6RefuseLabel(e), c.label) << c.code;
  }
}

class IPv6Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    env_ = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  }
  // The 30 s here outlast the probe's own 3 s, so a silent target ends by the inner limit and is
  // reported as a timeout, not dropped as a cancelled run.
  std::optional<collect::IPv6Probe> probe(std::string target, const std::vector<net::Prefix>& prefixes) {
    env_.urls.IPv6 = std::move(target);
    return probeIPv6Tun(base::Context::Background().WithTimeout(30s), env_, prefixes);
  }
  NetEnv env_;
};

// The client's own address is 2001:db8:77::2; which prefixes are the tunnel's decides between a leak and a tunnel
// that took the connection.
TEST_F(IPv6Lab, AnEstablishedConnectionIsALeakOrTheTunnels) {
  auto direct = probe("[2001:db8:113::10]:443", {prefix("fdfe:dcba:9876::/126")});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Result, "direct");
  EXPECT_TRUE(direct->Err.empty());
  auto accepted = probe("[2001:db8:113::10]:443", {prefix("2001:db8:77::/64")});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Result, "accepted");
}

TEST_F(IPv6Lab, RefusalsCarryTheirReason) {
  // The lab's internet refuses unknown addresses as a filter would; a lab host resets a closed port.
  auto filtered = probe("[2001:db8:ffff::1]:443", {});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Result, "refused");
  EXPECT_EQ(filtered->Err, "закрыто фильтром");
  auto closed = probe("[2001:db8:113::10]:9", {});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Result, "refused");
  EXPECT_EQ(closed->Err, "соединение отклонено");
}

TEST_F(IPv6Lab, SilenceIsATimeoutAndACancelledRunNoProbe) {
  auto silent = probe("[2001:db8:113::20]:443", {});  // the blackhole host
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->Result, "timeout");
  EXPECT_GE(silent->Ms, 2900);

  base::Context run = base::Context::Background().WithCancel();
  env_.urls.IPv6 = "[2001:db8:113::20]:443";
  // Seeded with a value, so the final check can pass only if the probe itself returned nothing.
  std::optional<collect::IPv6Probe> got{collect::IPv6Probe{}};
  std::thread t([&] { got = probeIPv6Tun(run, env_, {}); });
  // probeIPv6Tun looks at ctx.Ended() before it sorts the error, so a cancelled run yields nothing
  // instead of "timeout".
  run.Cancel();
  t.join();
  EXPECT_FALSE(got);
}

TEST_F(IPv6Lab, NoTargetOrAGuardedRunGivesNoProbe) {
  EXPECT_FALSE(probe("", {}));
  // This guard's answer is not asked for: its mere presence makes the probe return before
  // dialling.
  env_.denyDest = [](std::string_view, int) { return false; };
  EXPECT_FALSE(probe("[2001:db8:113::10]:443", {}));
}

}  // namespace
}  // namespace doctor::probe
