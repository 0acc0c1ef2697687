// The system analyser: the system row, other VPN programs and their services, and the clock's wording.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze {
namespace {

const ipc::Check* rowOf(const analysis& a, std::string_view id) {
  for (const ipc::Check& c : a.checks)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(SystemFindings, SystemRowAndOtherPrograms) {
  Snapshot s;
  s.OS = "windows";
  s.OSVersion = "10.0.22631";
  s.Processes = {{.PID = 5, .Name = "Happ.exe", .Sig = "Happ"}, {.PID = 6, .Name = "happcore.exe", .Sig = "Happ"}};
  s.Services = {{.Name = "HappService", .State = "running", .StartType = "auto", .Sig = "Happ"},
                {.Name = "NordVPN Service", .State = "stopped", .StartType = "auto", .Sig = "NordVPN"}};
  {
    analysis a = analyze(s);
    EXPECT_EQ(rowOf(a, "system.os")->detail, "Windows 10.0.22631; без прав администратора — часть проверок пропущена");
    EXPECT_EQ(rowOf(a, "system.vpnapps")->detail, "Happ (запущена); NordVPN (установлена служба)");
    EXPECT_EQ(rowOf(a, "system.vpnapps")->ok, true);
    EXPECT_FALSE(a.has("vpn.service"));  // neither the own client nor its installation: not our business
  }
  s.OwnClient = true;
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "system.vpnapps")->ok, false);
  ASSERT_TRUE(a.has("vpn.service"));
  for (const finding& x : a.findings) {
    if (x.f.id != "vpn.service") continue;
    EXPECT_EQ(x.f.severity, "warn");
    EXPECT_TRUE(x.f.fix->risky);
    EXPECT_EQ(x.f.fix->title, "Остановить службы и не запускать их вместе с Windows");
  }
}

TEST(SystemFindings, ServiceTargetsLeaveOutWhatTheRepairMustNotTouch) {
  std::vector<collect::Service> services = {
      {.Name = "WireGuardTunnel$wg0", .State = "running", .Sig = "WireGuard"},
      {.Name = "nordvpn-service", .StartType = "manual", .Sig = "NordVPN"},  // neither running nor automatic
      {.Name = "vpnagent", .State = "running", .Sig = "Cisco AnyConnect"},   // corporate
      {.Name = "Tailscale", .State = "running", .Sig = "Tailscale"},         // mesh
      {.Name = "hiddify", .State = "running", .Sig = "Hiddify", .System = true},
      {.Name = "clash\\x", .State = "running", .Sig = "Clash"},  // a name the repair refuses
  };
  auto targets = vpnServiceTargets(services);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Name, "WireGuardTunnel$wg0");
}

TEST(SystemFindings, ClockDifferenceWording) {
  struct Row {
    int64_t s;
    std::string_view text;
  };
  for (Row r : {Row{11, "спешат на 11 с"},
                {-59, "отстают на 59 с"},
                {3599, "спешат на 59 мин"},
                {3600, "спешат на 1 ч"},
                {3720, "спешат на 1 ч 2 мин"},
                {90000, "спешат на 1 день"},
                {-172800, "отстают на 2 дня"},
                {950400, "спешат на 11 дней"},
                {1814400, "спешат на 21 день"}})
    EXPECT_EQ(skewText(r.s), r.text) << r.s;
  EXPECT_TRUE(hoursOff(3480));
  EXPECT_TRUE(hoursOff(3720));
  EXPECT_FALSE(hoursOff(3479));
  EXPECT_FALSE(hoursOff(3721));
}

}  // namespace
}  // namespace doctor::analyze
