// Recognising other VPN programs and the kind of each adapter.
#include "doctor/collect/vpnsig.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

// Checks the lookups, adapter kinds, dial-up handling and device test against sample names. nameOf
// turns a lookup result into text, with a dash for no match, so a failed check prints a readable
// name. The adapter and device tests run tables of cases; the dial-up test builds whole snapshots,
// because the answer for one adapter depends on the others.
std::string nameOf(const vpnSig* s) { return s ? std::string(s->Name) : "—"; }

TEST(VpnSig, TableAndLookups) {
  EXPECT_EQ(vpnSigs().size(), 34u);
  // The upper-case name and the folder test both the lowering and the step from a generic core to
  // the program that ships it.
  EXPECT_EQ(nameOf(sigForProcess("XRAY.exe", R"(C:\Program Files\Happ\core\xray.exe)")), "Happ");
  EXPECT_EQ(nameOf(sigForProcess("xray.exe", R"(C:\tools\core\xray.exe)")), "Xray / V2Ray");
  EXPECT_EQ(nameOf(sigForProcess("notepad.exe", "")), "—");
  EXPECT_EQ(nameOf(sigForService("WireGuardTunnel$wg0", "")), "WireGuard");
  EXPECT_EQ(nameOf(sigForService("svc1", "My Clash Service")), "Clash");
  EXPECT_EQ(nameOf(sigForService("svc1", "happ helper")), "—");  // "happ" is too short for the display name
  EXPECT_TRUE(sigByName("Cisco AnyConnect")->Corporate);
  EXPECT_TRUE(sigByName("Tailscale")->Mesh);
  EXPECT_TRUE(sigByName("VPN Windows")->AlwaysLive);
}

TEST(VpnSig, AdapterKindsAndLabels) {
  struct Row {
    Adapter a;
    std::string_view kind;
    std::string label;
  };
  // The order is fixed: the checks after the loop refer to rows by index. An empty label means the
  // label is not checked.
  const Row rows[] = {
      {{.Name = "Ethernet 2", .Description = "TAP-Windows Adapter V9", .IfType = 6}, "vpn", "OpenVPN"},
      {{.Name = "wg", .Description = "Wintun Userspace Tunnel", .IfType = 53}, "vpn", "неизвестный VPN (Wintun)"},
      {{.Name = "Teredo", .Description = "Teredo Tunneling Pseudo-Interface", .IfType = 131}, "virtual", ""},
      {{.Name = "Wi-Fi", .Description = "Microsoft Wi-Fi", .IfType = 71, .Hardware = true}, "physical", ""},
      {{.Name = "Wi-Fi", .Description = "Microsoft Wi-Fi", .IfType = 71}, "virtual", ""},
      {{.Name = "Orvanta VPN", .Description = "NordLynx", .IfType = 53}, "ours", ""},
      {{.Name = "lo", .IfType = 24}, "loopback", ""},
      {{.Name = "Дом", .Description = "WAN Miniport (PPPOE)", .IfType = 23}, "physical", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(adapterKind(r.a), r.kind) << r.a.Description;
    if (!r.label.empty()) {
      EXPECT_EQ(adapterLabel(r.a), r.label) << r.a.Description;
    }
  }
  // Teredo is virtual and has no gateway.
  EXPECT_FALSE(isUplink(rows[2].a));
  // Row 4 is Wi-Fi without the hardware flag, hence virtual; the gateway alone turns it into an
  // uplink.
  Adapter withGateway = rows[4].a;
  withGateway.Gateways = {"192.168.1.1"};
  EXPECT_TRUE(isUplink(withGateway));
}

TEST(VpnSig, DialUpAdaptersGetAKind) {
  Snapshot alone;
  alone.Adapters = {{.Name = "Работа", .Description = "WAN Miniport (IKEv2)", .IfType = 23, .Up = true}};
  resolvePPP(alone);
  // Nothing else leads out, so the PPP link is taken for the internet connection.
  EXPECT_EQ(alone.Adapters[0].RAS, "broadband");
  EXPECT_EQ(adapterKind(alone.Adapters[0]), "physical");

  Snapshot beside;
  beside.Adapters = {
      {.Name = "Ethernet", .IfType = 6, .Up = true, .Hardware = true, .Gateways = {"192.168.1.1"}},
      {.Name = "Работа", .Description = "WAN Miniport (IKEv2)", .IfType = 23, .Up = true},
      {.Name = "Книга", .IfType = 23, .RAS = "dialup"},
  };
  resolvePPP(beside);
  EXPECT_EQ(beside.Adapters[1].RAS, "vpn");
  // No program's word is in the name or description, so the label comes from the RAS value just
  // set.
  EXPECT_EQ(adapterLabel(beside.Adapters[1]), "VPN Windows");
  // This kind was set beforehand, so it is left alone.
  EXPECT_EQ(beside.Adapters[2].RAS, "dialup");
}

TEST(VpnSig, VPNDevices) {
  struct Row {
    PnPDevice d;
    bool vpn;
  };
  // The first device has "vpn" inside its identifier yet is refused by the dial-up words; the own
  // adapter is refused although Wintun is its driver.
  const Row rows[] = {
      {{.Name = "WAN Miniport (IKEv2)", .InstanceID = "SWD\\MSRRAS\\MS_AGILEVPNMINIPORT"}, false},
      {{.Name = "Microsoft Wi-Fi Direct Virtual Adapter", .InstanceID = "ROOT\\NET\\0002"}, false},
      {{.Name = "Wintun Userspace Tunnel", .InstanceID = "SWD\\WINTUN\\{A}", .HardwareIDs = {"Wintun"}}, true},
      {{.Name = "TAP-Windows Adapter V9", .InstanceID = "ROOT\\NET\\0001", .HardwareIDs = {"root\\tap0901"}}, true},
      {{.Name = "WireGuard Tunnel", .InstanceID = "SWD\\WireGuard\\{B}"}, true},
      {{.Name = "Orvanta VPN", .InstanceID = "SWD\\WINTUN\\{C}", .HardwareIDs = {"Wintun"}}, false},
      {{.Name = "Intel(R) Ethernet Connection", .InstanceID = "PCI\\VEN_8086"}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(isVPNDevice(r.d), r.vpn) << r.d.Name;
}

}  // namespace
}  // namespace doctor::collect
