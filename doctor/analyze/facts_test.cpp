// The shared address and program questions over small built snapshots.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze {
namespace {

net::IpAddress ip(const char* s) { return *net::IpAddress::Parse(s, {.allowZone = true}); }

TEST(Facts, AddressQuestions) {
  Snapshot s;
  s.Adapters = {
      {.Index = 3,
       .Name = "Ethernet",
       .IfType = 6,
       .Up = true,
       .Hardware = true,
       .IPv4 = {"192.168.1.10/24"},
       .Gateways = {"192.168.1.1"}},
      {.Index = 9, .Name = "wg", .Description = "WireGuard Tunnel", .IfType = 53, .Up = false, .IPv4 = {"10.8.0.2/24"}},
  };
  EXPECT_TRUE(vpnLikeAddr(s, ip("26.1.2.3")));
  EXPECT_FALSE(vpnLikeAddr(s, ip("192.168.1.20")));  // the local network
  EXPECT_FALSE(vpnLikeAddr(s, ip("fd00::1")));
  EXPECT_TRUE(vpnPrivateAddr(s, ip("10.8.0.1")));  // the VPN adapter is down
  s.Adapters[1].Up = true;
  EXPECT_FALSE(vpnPrivateAddr(s, ip("10.8.0.1")));
  EXPECT_EQ(upAdapterFor(s, ip("10.8.0.1")), &s.Adapters[1]);
  EXPECT_TRUE(isCurrentGateway(s, ip("192.168.1.1")));
  EXPECT_FALSE(isCurrentGateway(s, ip("10.8.0.1")));
}

TEST(Facts, RunningProgramsAndFacts) {
  Snapshot s;
  s.OS = "windows";
  s.Processes = {{.Name = "happ.exe", .Sig = "Happ"}, {.Name = "x.exe"}};
  s.Services = {{.Name = "nordvpn-service", .State = "stopped", .Sig = "NordVPN"},
                {.Name = "WireGuardTunnel$a", .State = "running", .Sig = "WireGuard"}};
  EXPECT_EQ(runningSigs(s), (std::set<std::string, std::less<>>{"Happ", "WireGuard"}));
  EXPECT_TRUE(goodVerdict("slow"));
  EXPECT_FALSE(goodVerdict("error"));

  // The own tunnel up with a half default route: the own VPN is on, and probes past it prove nothing.
  s.Adapters = {{.Index = 7, .Name = "Orvanta VPN", .IfType = 53, .Up = true, .IPv4 = {"10.66.0.2/32"}}};
  s.Routes = {{.Dest = "0.0.0.0/1", .IfIndex = 7}};
  Facts f = newFacts(s);
  EXPECT_TRUE(f.ownVPN);
  EXPECT_TRUE(f.bypassBlocked);
  s.OwnClient = true;
  EXPECT_FALSE(newFacts(s).ownVPN);
  s.OwnClient = false;
  s.Routes = {{.Dest = "::/0", .IfIndex = 7}};
  EXPECT_FALSE(newFacts(s).ownVPN);
}

}  // namespace
}  // namespace doctor::analyze
