// The PowerShell frame and the devices and bindings it gives, over answers as PowerShell writes them.
#include "doctor/collect/ps.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace doctor::collect {
namespace {

CmdResult answer(std::string out, base::Status status = base::Ok()) {
  return {.out = std::move(out), .status = std::move(status), .exitCode = status ? 0 : 1};
}

// The script is the system's own command line: a change here is a change of what runs on the user's machine.
TEST(PowerShell, DevicesScriptIsTheCommandsWeMeanToRun) {
  EXPECT_EQ(devicesScript(),
            "$r=@{};try{$r.pnp=@(Get-PnpDevice -Class Net -ErrorAction Stop | Select-Object "
            "FriendlyName,InstanceId,Status,Present,@{n='Problem';e={\"$($_.Problem)\"}},"
            "@{n='HardwareID';e={@($_.HardwareID)}})}catch{$r.pnp_error=\"$($_.Exception.Message)\"};"
            "try{$r.bind=@(Get-NetAdapterBinding -AllBindings -IncludeHidden -ErrorAction Stop | Where-Object { "
            "$_.ComponentID -notlike 'ms_*' } | Select-Object Name,ComponentID,DisplayName,Enabled)}catch{"
            "$r.bind_error=\"$($_.Exception.Message)\"};;$r | ConvertTo-Json -Depth 5 -Compress");
}

TEST(PowerShell, AWholeScriptFailureCostsBothSections) {
  struct Row {
    CmdResult run;
    std::string err;
  };
  const Row rows[] = {
      {answer(""), "PowerShell ничего не ответил"},
      {answer("", base::Fail("powershell.exe: нет ответа за 40 с")), "powershell.exe: нет ответа за 40 с"},
      {answer("Ошибка: нет модуля"), "ответ PowerShell"},
  };
  for (const Row& r : rows) {
    Snapshot s;
    s.ensureErrors();
    psDevicesFrom(s, psSections(r.run));
    ASSERT_TRUE(s.failed("devices")) << r.err;
    EXPECT_TRUE(s.failed("devices")->starts_with(r.err)) << *s.failed("devices");
    EXPECT_EQ(s.failed("bindings"), s.failed("devices"));
  }
  // An answer that decodes counts even when the tool ended with an error.
  auto sections = psSections(answer(R"({"pnp":null})", base::Fail("код 1")));
  ASSERT_TRUE(sections);
  EXPECT_TRUE(sections->contains("pnp"));
}

TEST(PowerShell, DevicesAndBindingsFromTheirSections) {
  Snapshot s;
  s.ensureErrors();
  std::string long_error(150, 'x');
  for (int i = 0; i < 60; ++i) long_error += "я";  // 270 bytes: the cut at 200 falls on a whole letter
  psDevicesFrom(
      s,
      psSections(answer(
          "\xEF\xBB\xBF{\"pnp\":{\"FriendlyName\":\"Wintun Userspace Tunnel\",\"InstanceId\":\"SWD\\\\WINTUN\\\\{A}\","
          "\"Status\":\"Unknown\",\"Present\":false,\"Problem\":\"CM_PROB_NONE\",\"HardwareID\":\"Wintun\"},"
          "\"bind_error\":\"" +
          long_error + "\"}")));
  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Devices[0].Name, "Wintun Userspace Tunnel");
  EXPECT_EQ(s.Devices[0].InstanceID, "SWD\\WINTUN\\{A}");
  EXPECT_FALSE(s.Devices[0].Present);
  EXPECT_EQ(s.Devices[0].Problem, "");
  EXPECT_EQ(s.Devices[0].HardwareIDs, std::vector<std::string>{"Wintun"});
  EXPECT_FALSE(s.failed("devices"));
  ASSERT_TRUE(s.failed("bindings"));
  EXPECT_EQ(*s.failed("bindings"), long_error.substr(0, 150 + 2 * 25));

  Snapshot t;
  t.ensureErrors();
  psDevicesFrom(t, psSections(answer(
                       R"({"pnp":[{"friendlyname":"TAP-Windows Adapter V9","Present":"True","Problem":"28",)"
                       R"("HardwareID":["root\\tap0901",null,7]}],"bind":[{"Name":"Ethernet","ComponentID":"vpn_flt",)"
                       R"("DisplayName":"Filter","Enabled":1},{"Name":"Wi-Fi","Enabled":"False"}]})")));
  ASSERT_EQ(t.Devices.size(), 1u);
  EXPECT_EQ(t.Devices[0].Name, "TAP-Windows Adapter V9");
  EXPECT_TRUE(t.Devices[0].Present);
  EXPECT_EQ(t.Devices[0].Problem, "28");
  EXPECT_EQ(t.Devices[0].HardwareIDs, (std::vector<std::string>{"root\\tap0901", "7"}));
  ASSERT_EQ(t.Bindings.size(), 2u);
  EXPECT_TRUE(t.Bindings[0].Enabled);
  EXPECT_EQ(t.Bindings[0].Adapter, "Ethernet");
  EXPECT_FALSE(t.Bindings[1].Enabled);

  // A member of the wrong type fails only its own section.
  Snapshot u;
  u.ensureErrors();
  psDevicesFrom(u, psSections(answer(R"({"pnp":[{"FriendlyName":5}],"bind":[]})")));
  ASSERT_TRUE(u.failed("devices"));
  EXPECT_TRUE(u.failed("devices")->starts_with("разбор JSON")) << *u.failed("devices");
  EXPECT_FALSE(u.failed("bindings"));
}

TEST(PowerShell, LooseFlags) {
  for (std::string_view yes : {"true", "\"True\"", "1", "\"1\"", "\" true \""})
    EXPECT_TRUE(psBool(*json::Parse(yes))) << yes;
  for (std::string_view no : {"false", "\"False\"", "null", "0", "\"yes\"", "{}"})
    EXPECT_FALSE(psBool(*json::Parse(no))) << no;
  EXPECT_TRUE(psStrings(*json::Parse("null")).empty());
  EXPECT_EQ(psStrings(*json::Parse("true")), std::vector<std::string>{"true"});
}

}  // namespace
}  // namespace doctor::collect
