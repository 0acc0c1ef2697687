// Tests of the choice of the physical adapter, and of dialing and look-ups bound to it in the lab.
#include "core/directdial/directdial.hpp"

#include <gtest/gtest.h>

#include "core/internal/netx/netx.hpp"
#include "lab/testing/testing.hpp"

namespace directdial {
namespace {

using adapters::Adapter;
using adapters::Route;

Adapter nic(uint32_t index, std::string name, uint32_t metric, uint32_t type = adapters::kTypeEthernet,
            std::string ip = "192.168.1.10", std::vector<std::string> gateways = {"192.168.1.1"}) {
  return {.index = index,
          .name = std::move(name),
          .description = "Intel(R) Ethernet",
          .type = type,
          .operStatus = adapters::kStatusUp,
          .ipv4Metric = metric,
          .unicast = {{.ip = std::move(ip), .prefix = 24}},
          .gateways = std::move(gateways),
          .dns = {"192.168.1.1", "fe80::1"}};
}
Route defaultVia(uint32_t index, uint32_t metric) {
  return {.destination = "0.0.0.0", .index = index, .metric = metric};
}

TEST(Choose, SmallestSumOfMetricsThenLowerIndex) {
  auto chosen = Choose({nic(7, "second", 35), nic(9, "first", 25)}, {defaultVia(7, 0), defaultVia(9, 0)});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Index, 9u);
  EXPECT_EQ(chosen->Name, "first");
  ASSERT_EQ(chosen->DNS.size(), 1u);  // IPv4 servers only
  EXPECT_EQ(chosen->DNS[0].ToString(), "192.168.1.1");

  auto tie = Choose({nic(9, "a", 10), nic(4, "b", 20)}, {defaultVia(9, 20), defaultVia(4, 10)});
  EXPECT_EQ(tie->Index, 4u);
}

TEST(Choose, VirtualAndUnusableAdaptersAreNeverChosen) {
  Adapter own = nic(1, "ORVANTA VPN", 1);
  Adapter noGateway = nic(2, "Ethernet 2", 1, adapters::kTypeEthernet, "10.0.0.5", {"0.0.0.0"});
  Adapter wireguard = nic(3, "wg", 1);
  wireguard.description = "WireGuard Tunnel";
  Adapter openvpn = nic(4, "ovpn", 1);
  openvpn.description = "TAP-Windows Adapter V9 for OpenVPN";
  Adapter linkLocal = nic(5, "Wi-Fi", 1, adapters::kTypeWifi, "169.254.3.4");
  Adapter down = nic(6, "Ethernet 3", 1);
  down.operStatus = 2;
  Adapter tunnel = nic(8, "Tunnel", 1, adapters::kTypeTunnel);
  std::vector<Route> routes;
  for (uint32_t i = 1; i <= 8; ++i) routes.push_back(defaultVia(i, 0));

  auto none = Choose({own, noGateway, wireguard, openvpn, linkLocal, down, tunnel}, routes);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "directdial: нет физического адаптера с выходом в сеть");
  EXPECT_TRUE(none.error().Is(netx::kLocalFault));

  // A dial-up connection needs no gateway.
  auto ppp = Choose({own, nic(10, "Dial-up", 50, adapters::kTypePpp, "100.64.0.9", {})}, routes);
  ASSERT_TRUE(ppp);
  EXPECT_EQ(ppp->Index, 10u);
}

TEST(Choose, WithoutADefaultRouteTheLowestInterfaceMetric) {
  auto chosen = Choose({nic(3, "a", 30), nic(5, "b", 20), nic(2, "c", 20)}, {defaultVia(99, 0)});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Index, 5u);  // the first listed among equals
}

TEST(Dialer, AddressesAndPortsBeforeAnyLookup) {
  int finds = 0;
  Dialer bound({.Bind = true, .Find = [&]() -> base::Result<Iface> {
                  ++finds;
                  return base::Fail(
                      base::Error("directdial: нет физического адаптера с выходом в сеть", netx::kLocalFault));
                }});
  const auto ctx = base::Context::Background();
  for (auto address : {"a.test:0", "a.test:70000", "a.test:x", "a.test"}) {
    auto conn = bound.DialContext(ctx, "tcp", address);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Message().starts_with("directdial: неверный порт \"")) << conn.error().Message();
  }
  EXPECT_EQ(finds, 0);
  // The adapter's absence is a local fault, and the choice is kept for a while rather than made for each call.
  EXPECT_TRUE(bound.DialContext(ctx, "tcp6", "a.test:443").error().Is(netx::kLocalFault));
  EXPECT_TRUE(bound.LookupIPv4(ctx, "a.test").error().Is(netx::kLocalFault));
  EXPECT_EQ(finds, 1);

  Dialer plain({});
  auto literal = plain.LookupIPv4(ctx, "10.0.0.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ((*literal)[0].ToString(), "10.0.0.1");
  auto mapped = plain.LookupIPv4(ctx, "::ffff:10.0.0.2");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[0].ToString(), "10.0.0.2");
  EXPECT_EQ(plain.LookupIPv4(ctx, "::1").error().Message(), "directdial: ::1 — не IPv4");
}

TEST(Dialer, BoundToThePhysicalAdapterInTheLab) {
  if (!labtest::InLab()) GTEST_SKIP() << "outside the lab";
  auto physical = Physical();
  ASSERT_TRUE(physical) << physical.error().Message();
  EXPECT_NE(physical->Index, 0u);

  Dialer bound({.Bind = true});
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto ips = bound.LookupIPv4(ctx, "h1.orvanta.test");
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ((*ips)[0].ToString(), "203.0.113.30");
  auto conn = bound.DialContext(ctx, "tcp6", "h1.orvanta.test:80");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(ctx, "GET /status/204 HTTP/1.0\r\nHost: h1.orvanta.test\r\n\r\n"));
  std::array<char, 12> head{};
  ASSERT_TRUE(base::ReadFull(ctx, **conn, head));
  EXPECT_EQ(std::string(head.data(), head.size()), "HTTP/1.1 204");

  auto missing = bound.LookupIPv4(ctx, "no-such-host.orvanta.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(netx::Reason(missing.error()), "имя не найдено (DNS)");

  auto udp = ListenUDP4(physical->Index, 0);
  EXPECT_TRUE(udp) << udp.error().Message();
}

}  // namespace
}  // namespace directdial
