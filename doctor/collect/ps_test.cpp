// The PowerShell frame and the devices and bindings it gives, over answers as PowerShell writes them.
#include "doctor/collect/ps.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Stands for a finished PowerShell run, so the parsing is tested without starting a process. The
// exit code follows from the status: 0 for success, 1 for an error.
CmdResult answer(std::string out, base::Status status = base::Ok()) {
  // Read before the next line moves the status away.
  const int code = status ? 0 : 1;
  return {.out = std::move(out), .status = std::move(status), .exitCode = code};
}

// The script is the system's own command line: a change here is a change of what runs on the user's machine.
TEST(PowerShell, DevicesScriptIsTheCommandsWeMeanToRun) {
  // The whole text is compared, so a change to either command, to psTry or to psScript must be
  // repeated here. The double semicolon near the end is expected: psTry closes each section with
  // one and psScript adds its own after the body.
  EXPECT_EQ(devicesScript(),
            "$r=@{};try{$r.pnp=@(Get-PnpDevice -Class Net -ErrorAction Stop | Select-Object "
            "FriendlyName,InstanceId,Status,Present,@{n='Problem';e={\"$($_.Problem)\"}},"
            "@{n='HardwareID';e={@($_.HardwareID)}})}catch{$r.pnp_error=\"$($_.Exception.Message)\"};"
            "try{$r.bind=@(Get-NetAdapterBinding -AllBindings -IncludeHidden -ErrorAction Stop | Where-Object { "
            "$_.ComponentID -notlike 'ms_*' } | Select-Object Name,ComponentID,DisplayName,Enabled)}catch{"
            "$r.bind_error=\"$($_.Exception.Message)\"};;$r | ConvertTo-Json -Depth 5 -Compress");
}

TEST(PowerShell, AWholeScriptFailureCostsBothSections) {
  // The error is only a prefix, because the parse failure continues with the parser's own words.
  struct Row {
    CmdResult run;
    std::string err;
  };
  // The rows take three failing paths through psSections: empty output from a successful run,
  // empty output from a failed run, whose own error wins, and output that is not JSON.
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
    // The assertion above has shown that the devices error exists, so equality here means that
    // bindings holds the same text and not that both are absent.
    EXPECT_EQ(s.failed("bindings"), s.failed("devices"));
  }
  // An answer that decodes counts even when the tool ended with an error.
  auto sections = psSections(answer(R"({"pnp":null})", base::Fail("код 1")));
  ASSERT_TRUE(sections);
  // A null member is kept as the text "null", which psList later reads as no records. The section
  // is present and merely empty.
  EXPECT_TRUE(sections->contains("pnp"));
}

TEST(PowerShell, DevicesAndBindingsFromTheirSections) {
  Snapshot s;
  s.ensureErrors();
  std::string long_error(150, 'x');
  for (int i = 0; i < 60; ++i) long_error += "я";  // 270 bytes: the cut at 200 falls on a whole letter
  // One answer covers several loose forms: a leading byte order mark, a single device as a bare
  // object, a lone hardware ID as a string, and a bindings section that has only its error.
  psDevicesFrom(
      s,
      psSections(answer(
          "\xEF\xBB\xBF{\"pnp\":{\"FriendlyName\":\"Wintun Userspace Tunnel\",\"InstanceId\":\"SWD\\\\WINTUN\\\\{A}\","
          "\"Status\":\"Unknown\",\"Present\":false,\"Problem\":\"CM_PROB_NONE\",\"HardwareID\":\"Wintun\"},"
          "\"bind_error\":\"" +
          long_error + "\"}")));
  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Devices[0].Name, "Wintun Userspace Tunnel");
  // The backslashes are escaped twice, once for C++ and once for JSON, so four in the source
  // become one here.
  EXPECT_EQ(s.Devices[0].InstanceID, "SWD\\WINTUN\\{A}");
  EXPECT_FALSE(s.Devices[0].Present);
  // "CM_PROB_NONE" is recognised without regard to case and becomes empty, the snapshot's form for
  // no problem.
  EXPECT_EQ(s.Devices[0].Problem, "");
  // The lone string came through psStrings as a list of one.
  EXPECT_EQ(s.Devices[0].HardwareIDs, std::vector<std::string>{"Wintun"});
  EXPECT_FALSE(s.failed("devices"));
  ASSERT_TRUE(s.failed("bindings"));
  // The 150 one-byte letters leave room for 50 bytes, which is 25 of the two-byte letters, so
  // exactly 200 bytes remain.
  EXPECT_EQ(*s.failed("bindings"), long_error.substr(0, 150 + 2 * 25));

  Snapshot t;
  t.ensureErrors();
  // The list form this time, with "friendlyname" in lower case to show that member names match in
  // any case. Present is the text "True" and the hardware list mixes a string, a null and a
  // number.
  psDevicesFrom(t, psSections(answer(
                       R"({"pnp":[{"friendlyname":"TAP-Windows Adapter V9","Present":"True","Problem":"28",)"
                       R"("HardwareID":["root\\tap0901",null,7]}],"bind":[{"Name":"Ethernet","ComponentID":"vpn_flt",)"
                       R"("DisplayName":"Filter","Enabled":1},{"Name":"Wi-Fi","Enabled":"False"}]})")));
  ASSERT_EQ(t.Devices.size(), 1u);
  EXPECT_EQ(t.Devices[0].Name, "TAP-Windows Adapter V9");
  EXPECT_TRUE(t.Devices[0].Present);
  // Only "0" and the "none" word are cleared, so a real problem code passes through unchanged.
  EXPECT_EQ(t.Devices[0].Problem, "28");
  // The null is skipped and the number 7 is kept as its JSON text.
  EXPECT_EQ(t.Devices[0].HardwareIDs, (std::vector<std::string>{"root\\tap0901", "7"}));
  // The second binding has neither ComponentID nor DisplayName. Both are optional, so the record
  // still counts.
  ASSERT_EQ(t.Bindings.size(), 2u);
  // Here the flag was the number 1, while the second binding carries the string "False"; psBool
  // reads both.
  EXPECT_TRUE(t.Bindings[0].Enabled);
  EXPECT_EQ(t.Bindings[0].Adapter, "Ethernet");
  EXPECT_FALSE(t.Bindings[1].Enabled);

  // A member of the wrong type fails only its own section.
  Snapshot u;
  u.ensureErrors();
  // FriendlyName is decoded into a string, so the number 5 fails the device list. The empty
  // bindings list is a valid answer with no records.
  psDevicesFrom(u, psSections(answer(R"({"pnp":[{"FriendlyName":5}],"bind":[]})")));
  ASSERT_TRUE(u.failed("devices"));
  // The prefix is the one psList adds, which shows that the failure arose while decoding the
  // section and not in psSections.
  EXPECT_TRUE(u.failed("devices")->starts_with("разбор JSON")) << *u.failed("devices");
  EXPECT_FALSE(u.failed("bindings"));
}

TEST(PowerShell, LooseFlags) {
  // Each text is JSON, so the quoted ones are strings. In the last, the spaces lie inside the
  // string and are trimmed only after it is unquoted.
  for (std::string_view yes : {"true", "\"True\"", "1", "\"1\"", "\" true \""})
    EXPECT_TRUE(psBool(*json::Parse(yes))) << yes;
  // Anything but "true" and "1" is false, including null, an object and a word such as "yes".
  for (std::string_view no : {"false", "\"False\"", "null", "0", "\"yes\"", "{}"})
    EXPECT_FALSE(psBool(*json::Parse(no))) << no;
  EXPECT_TRUE(psStrings(*json::Parse("null")).empty());
  // A lone value that is not a string still makes a list of one, holding its JSON text.
  EXPECT_EQ(psStrings(*json::Parse("true")), std::vector<std::string>{"true"});
}

// The frame of each script is the system's command line; the DNS-over-HTTPS section runs only where its cmdlet is.
TEST(PowerShell, NetGroupScriptGuardsTheEncryptedDNSSection) {
  // The guard around the first section means that a system without the cmdlet writes neither "doh"
  // nor "doh_error". That absence must stay distinct from a failure, which psNetGroupFrom is
  // tested on below.
  EXPECT_EQ(netGroupScript(),
            "$r=@{};if(Get-Command Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue){try{$r.doh=@("
            "Get-DnsClientDohServerAddress -ErrorAction Stop | Select-Object "
            "ServerAddress,DohTemplate,AllowFallbackToUdp,AutoUpgrade)}catch{$r.doh_error=\"$($_.Exception.Message)\"};"
            "};try{$r.prof=@(Get-NetConnectionProfile -ErrorAction Stop | Select-Object "
            "Name,InterfaceAlias,InterfaceIndex,@{n='Category';e={\"$($_.NetworkCategory)\"}},"
            "@{n='IPv4';e={\"$($_.IPv4Connectivity)\"}},@{n='IPv6';e={\"$($_.IPv6Connectivity)\"}})}catch{"
            "$r.prof_error=\"$($_.Exception.Message)\"};;$r | ConvertTo-Json -Depth 5 -Compress");
  std::string fw = firewallScript();
  // Only the opening of this script is compared word for word; the rule section after it is
  // checked by its parts.
  EXPECT_TRUE(
      fw.starts_with("$r=@{};try{$r.fwp=@(Get-NetFirewallProfile -ErrorAction Stop | Select-Object "
                     "Name,@{n='Enabled';e={\"$($_.Enabled)\"}},@{n='Out';e={\"$($_.DefaultOutboundAction)\"}},"
                     "@{n='In';e={\"$($_.DefaultInboundAction)\"}})}catch{$r.fwp_error=\"$($_.Exception.Message)\"};"))
      << fw;
  // These fragments must each appear somewhere in the script; their order is not checked.
  for (std::string_view part :
       {"Get-NetFirewallRule -Direction Outbound -Action Block -Enabled True", "Get-NetFirewallApplicationFilter",
        "Get-NetFirewallAddressFilter", "Get-NetFirewallPortFilter", "Get-NetFirewallServiceFilter",
        "Get-NetFirewallInterfaceTypeFilter", "[pscustomobject]"})
    EXPECT_NE(fw.find(part), std::string::npos) << part;
  EXPECT_NE(securityScript().find("-ClassName FirewallProduct"), std::string::npos);
}

// One PowerShell start that gives nothing costs every section of its script, each under its own name.
TEST(PowerShell, AScriptThatSaysNothingCostsEachOfItsSections) {
  struct Row {
    // A plain function pointer is enough, because the lambda below captures nothing. It is needed
    // since psNetGroupFrom takes a third argument and the other two functions do not.
    void (*from)(Snapshot&, const base::Result<psMap>&);
    std::vector<std::string> sections;
  };
  const Row rows[] = {
      {[](Snapshot& s, const base::Result<psMap>& m) { psNetGroupFrom(s, m, DoHState{.Policy = 3}); },
       {"netProfiles", "doh"}},
      {psFirewallFrom, {"firewall"}},
      {psSecurityFrom, {"security"}},
  };
  for (const Row& r : rows) {
    Snapshot s;
    s.ensureErrors();
    r.from(s, psSections(answer("")));
    // Together with the loop below, the equal count proves that no error was stored under an
    // unexpected name.
    EXPECT_EQ(s.errors().size(), r.sections.size()) << r.sections.front();
    for (const std::string& name : r.sections) EXPECT_EQ(s.failed(name), "PowerShell ничего не ответил") << name;
    // DoH stays absent even in the first row, where the registry state passed in has a policy of
    // 3: a script that fails as a whole discards it.
    EXPECT_FALSE(s.DoH);
    EXPECT_FALSE(s.Firewall);
  }
}

TEST(PowerShell, ConnectionProfilesAndEncryptedDNS) {
  // No DNS-over-HTTPS cmdlet: the registry's word alone, and no error. One profile comes as an object.
  Snapshot s;
  s.ensureErrors();
  // The answer has no "doh" member at all, which is what the guarded script gives when the cmdlet
  // is missing.
  psNetGroupFrom(s,
                 psSections(answer(R"({"prof":{"Name":"Кафе Пушкин","InterfaceAlias":"Wi-Fi","InterfaceIndex":7,)"
                                   R"("Category":"Public","IPv4":"LocalNetwork","IPv6":"NoTraffic"}})")),
                 DoHState{.Policy = 3, .Interfaces = {"{A}"}});
  EXPECT_TRUE(s.errors().empty());
  ASSERT_EQ(s.NetProfiles.size(), 1u);
  EXPECT_EQ(s.NetProfiles[0].Index, 7u);
  EXPECT_EQ(s.NetProfiles[0].Alias, "Wi-Fi");
  EXPECT_EQ(s.NetProfiles[0].Category, "Public");
  EXPECT_EQ(s.NetProfiles[0].IPv4, "LocalNetwork");
  // The profile's name appears only here, as a private value. NetProfile has no field for it, so a
  // name put elsewhere would escape the "wifi" kind.
  ASSERT_EQ(s.privateValues().size(), 1u);
  EXPECT_EQ(s.privateValues()[0].kind, "wifi");
  EXPECT_EQ(s.privateValues()[0].value, "Кафе Пушкин");
  ASSERT_TRUE(s.DoH);
  // The policy comes from the registry state passed in, since the answer said nothing about DNS.
  EXPECT_EQ(s.DoH->Policy, 3u);
  EXPECT_TRUE(s.DoH->Servers.empty());

  // A server list that does not decode is no servers; a profile error is the profiles' alone.
  Snapshot t;
  t.ensureErrors();
  // ServerAddress is a number, so the server list does not decode, while the profiles bring an
  // error of their own. The two faults are treated differently.
  psNetGroupFrom(t, psSections(answer(R"({"doh":[{"ServerAddress":1}],"prof_error":"Доступ запрещён"})")), {});
  EXPECT_EQ(t.failed("netProfiles"), "Доступ запрещён");
  EXPECT_FALSE(t.failed("doh"));
  // The state is present though its server list is empty; only a failure of the whole script
  // leaves it absent.
  ASSERT_TRUE(t.DoH);
  EXPECT_TRUE(t.DoH->Servers.empty());

  Snapshot u;
  u.ensureErrors();
  // A null profile section means no profiles and no error. The two flags come as a JSON boolean
  // and as text.
  psNetGroupFrom(u,
                 psSections(answer(R"({"doh":[{"ServerAddress":"1.1.1.1","DohTemplate":"https://x.example/dns-query",)"
                                   R"("AllowFallbackToUdp":false,"AutoUpgrade":"True"}],"prof":null})")),
                 {});
  EXPECT_TRUE(u.errors().empty());
  EXPECT_TRUE(u.NetProfiles.empty());
  ASSERT_EQ(u.DoH->Servers.size(), 1u);
  EXPECT_EQ(u.DoH->Servers[0].Addr, "1.1.1.1");
  EXPECT_EQ(u.DoH->Servers[0].Template, "https://x.example/dns-query");
  EXPECT_FALSE(u.DoH->Servers[0].AllowFallback);
  EXPECT_TRUE(u.DoH->Servers[0].AutoUpgrade);
}

TEST(PowerShell, EncryptedDNSSettingsInTheRegistry) {
  const std::string policy = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
  const std::string params = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
  const std::string ifs = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\InterfaceSpecificParameters";
  // Creates keys under the local machine root, so the test needs the right to write there.
  ASSERT_TRUE(registry::Key::Create(registry::Root::kLocalMachine, policy)->SetDword("DoHPolicy", 3));
  ASSERT_TRUE(registry::Key::Create(registry::Root::kLocalMachine, params)->SetDword("EnableAutoDoh", 2));
  // Interface {B} gets the settings subkey and {C} does not, so that only {B} may be listed.
  ASSERT_TRUE(registry::Key::Create(registry::Root::kLocalMachine, ifs + "\\{B}\\DohInterfaceSettings"));
  ASSERT_TRUE(registry::Key::Create(registry::Root::kLocalMachine, ifs + "\\{C}"));
  // Read into a local before the trees are deleted, so the later checks need no keys.
  DoHState d = dohRegistry();
  // Each call removes the whole tree, including anything else stored below that path.
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, policy));
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, params));
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, ifs));
  EXPECT_EQ(d.Policy, 3u);
  EXPECT_EQ(d.AutoDoH, 2u);
  EXPECT_EQ(d.Interfaces, std::vector<std::string>{"{B}"});
  // With the policy key gone a fresh read gives 0, which shows that a missing value counts as 0
  // and that the earlier 3 was not remembered.
  EXPECT_EQ(dohRegistry().Policy, 0u);
}

TEST(PowerShell, FirewallProfilesAndBlockRules) {
  // Shared by the cases below. The flags are text in mixed case, and the second profile leaves out
  // its inbound action.
  const std::string profiles = R"("fwp":[{"Name":"Domain","Enabled":"True","Out":"NotConfigured","In":"Block"},)"
                               R"({"Name":"Public","Enabled":"false","Out":"Block"}])";
  Snapshot s;
  s.ensureErrors();
  // A single rule arrives as an object and not as a list. Its remote addresses are already joined
  // by a comma in one string.
  psFirewallFrom(
      s,
      psSections(answer("{" + profiles +
                        R"(,"fwr":{"Name":"{1}","DisplayName":"Kill switch","Program":"Any","Remote":"10.0.0.0/8,)"
                        R"(192.168.0.0/16","Local":"Any","Port":"Any","IfType":"Any","Profile":"Any","Group":""}})")));
  EXPECT_TRUE(s.errors().empty());
  ASSERT_TRUE(s.Firewall);
  ASSERT_EQ(s.Firewall->Profiles.size(), 2u);
  EXPECT_TRUE(s.Firewall->Profiles[0].Enabled);
  EXPECT_EQ(s.Firewall->Profiles[0].DefaultInbound, "Block");
  EXPECT_FALSE(s.Firewall->Profiles[1].Enabled);
  EXPECT_EQ(s.Firewall->Profiles[1].DefaultOutbound, "Block");
  ASSERT_EQ(s.Firewall->BlockRules.size(), 1u);
  EXPECT_EQ(s.Firewall->BlockRules[0].DisplayName, "Kill switch");
  // The joined text is kept as it came, without being split into separate addresses.
  EXPECT_EQ(s.Firewall->BlockRules[0].RemoteAddress, "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(s.Firewall->BlockRules[0].InterfaceType, "Any");

  // Rules that fail or do not decode count as no rules, without an error: the profiles still stand.
  const std::string profilesThen = "{" + profiles + ",";
  // One answer carries the section's own error and the other a rule whose Name is a number. Both
  // must end the same way.
  for (std::string rules : {R"("fwr_error":"Служба брандмауэра не запущена")", R"("fwr":[{"Name":3}])"}) {
    Snapshot t;
    t.ensureErrors();
    psFirewallFrom(t, psSections(answer(profilesThen + rules + "}")));
    EXPECT_TRUE(t.errors().empty()) << rules;
    ASSERT_TRUE(t.Firewall);
    EXPECT_EQ(t.Firewall->Profiles.size(), 2u);
    EXPECT_TRUE(t.Firewall->BlockRules.empty()) << rules;
  }

  // The profiles failing leaves no firewall at all.
  for (std::string bad : {R"({"fwp_error":"WinRM","fwr":[]})", R"({"fwp":[{"Enabled":true}]})"}) {
    Snapshot u;
    u.ensureErrors();
    // The first answer has a profile error beside a valid, empty rule list. The second gives
    // Enabled as a boolean where the script writes text, and that must fail the profiles too.
    psFirewallFrom(u, psSections(answer(bad)));
    EXPECT_TRUE(u.failed("firewall")) << bad;
    // Absent, not empty: an empty state would look like a firewall without profiles or rules.
    EXPECT_FALSE(u.Firewall);
  }
}

TEST(PowerShell, SecurityProductsAndTheirState) {
  Snapshot s;
  s.ensureErrors();
  // 0x1000 on, signatures current; 0x0010 off and old; 0x1010 on and old.
  psSecurityFrom(s, psSections(answer(R"({"av":[{"displayName":"Kaspersky","productState":4096},)"
                                      R"({"displayName":"Old AV","productState":16}],)"
                                      R"("fw":{"displayName":"Outpost","productState":4112}})")));
  EXPECT_TRUE(s.errors().empty());
  ASSERT_EQ(s.Security.size(), 3u);
  struct Want {
    std::string kind;
    bool enabled, upToDate;
  };
  // The order matters: antivirus products come first, in the order of the answer, then firewall
  // products.
  const Want want[] = {{"av", true, true}, {"av", false, false}, {"fw", true, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Security[i].Kind, want[i].kind) << i;
    EXPECT_EQ(s.Security[i].Enabled, want[i].enabled) << i;
    EXPECT_EQ(s.Security[i].UpToDate, want[i].upToDate) << i;
  }

  // A system without the firewall products class says nothing about the machine; the antivirus class must answer.
  Snapshot t;
  t.ensureErrors();
  psSecurityFrom(t, psSections(answer(R"({"av":[],"fw_error":"Invalid class"})")));
  EXPECT_TRUE(t.errors().empty());
  // The same snapshot is used again. The first call left no error, so the text checked below can
  // come only from this one.
  psSecurityFrom(t, psSections(answer(R"({"av_error":"Invalid namespace","fw":[]})")));
  EXPECT_EQ(t.failed("security"), "Invalid namespace");
}

}  // namespace
}  // namespace doctor::collect
