// The filter analysis: foreign filtering-platform filters grouped by program, the row and one finding per group.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"
#include "doctor/analyze/uplink_test.hpp"
#include "doctor/collect/ps.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;
using lookup::findingsOf;
using lookup::rowOf;

using collect::WFPFilter;
using collect::WFPProvider;

// Builds a filter that blocks on the outbound connect layer. With no provider given, the filter
// name is all that can tie it to a program. The default of two conditions makes it a narrow block;
// tests of a full cut pass 0 conditions instead.
WFPFilter block(std::string name, std::string provider = {}, int64_t conditions = 2) {
  return {.Key = "k",
          .Name = std::move(name),
          .ProviderKey = std::move(provider),
          .Layer = "connect4",
          .Action = "block",
          .Persistent = true,
          .Conditions = conditions};
}

// Total is fixed at 40 and does not depend on the filters passed in, so a row that reads 40 shows
// the recorded total is printed, not the size of the list.
void withWFP(Snapshot& s, std::vector<WFPProvider> providers, std::vector<WFPFilter> filters) {
  s.OS = "windows";
  s.WFP = collect::WFPState{.Total = 40, .Providers = std::move(providers), .Filters = std::move(filters)};
}

// Nine filters go in and the row counts four: one through the provider whose service is missing,
// two of one known VPN, one of a corporate VPN. The antivirus provider, the system's own one and
// the backup agent, whose service is still there, drop out. A filter named "permit LAN" still
// counts, because its Action is "block": the action decides, not the wording of the name.
TEST(FilterFindings, GroupsTakeTheirProgramsAndSkipWhatIsNotAVPNs) {
  Snapshot s;
  withWFP(s,
          {{.Key = "AV", .Name = "Kaspersky WFP"},
           {.Key = "ms", .Name = "Microsoft Windows Defender"},
           {.Key = "gone", .Name = "Some Tunnel", .ServiceName = "sometun", .ServiceMissing = true},
           {.Key = "unknown", .Name = "Backup agent", .ServiceName = "bkp"}},
          {block("a", "av"), block("b", "ms"), block("c", "gone"), block("d", "unknown"), block("NordVPN block"),
           block("NordVPN permit LAN"), block("AnyConnect lockdown"),
           // Neither outbound nor blocking: never a kill switch's.
           WFPFilter{.Name = "NordVPN in", .Layer = "recv4", .Action = "block", .Persistent = true},
           WFPFilter{.Name = "NordVPN allow", .Layer = "connect4", .Action = "permit", .Persistent = true}});
  // The probe succeeded, so both left-over groups stay at "warn" with priority 48.
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "filter.wfp")->detail,
            "всего фильтров: 40; от VPN: Some Tunnel: 1 запрет (программа удалена); NordVPN: 2 запрета (программа не "
            "запущена); Cisco AnyConnect: 1 запрет (корпоративный VPN)");
  EXPECT_EQ(rowOf(a, "filter.wfp")->ok, false);
  auto stale = findingsOf(a, "wfp.stale");
  // One finding per left-over program, not per filter: the group with two filters yields a single
  // entry. The corporate group has its own id and is not among them.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0]->f.severity, "warn");
  EXPECT_EQ(stale[0]->prio, 48);
  // Removing another program's filters is offered as a fix, but has to carry the risky mark.
  EXPECT_EQ(stale[0]->f.fix->action, "wfp.foreign.remove");
  EXPECT_TRUE(stale[0]->f.fix->risky);
  ASSERT_EQ(findingsOf(a, "wfp.corporate").size(), 1u);
  EXPECT_EQ(findingOf(a, "wfp.corporate")->f.title, "Фильтры корпоративного VPN Cisco AnyConnect");
}

// A company's VPN whose name says VPN is not named "VPN" twice.
TEST(FilterFindings, ACorporateVPNIsNamedOnce) {
  // The filter's own name does not say whose it is, so the program comes from the provider found
  // by the key "cp". The title puts "VPN" after the name here, whereas a corporate name without
  // that word gets it in front, as the grouping test above expects.
  Snapshot s;
  withWFP(s, {{.Key = "cp", .Name = "Check Point Virtual Network"}}, {block("cp lockdown", "cp")});
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  analysis a = analyze(s);
  ASSERT_TRUE(findingOf(a, "wfp.corporate"));
  EXPECT_EQ(findingOf(a, "wfp.corporate")->f.title, "Фильтры корпоративного Check Point VPN");
}

// Stale filters while the internet works: the headline says what is known, not that they cut the internet.
TEST(FilterFindings, StaleFiltersBesideAWorkingInternetClaimNoCut) {
  // A filter with 0 conditions would be the candidate for a full cut, yet the probe succeeded. The
  // finding must still lead the list and the summary, with wording that only states the filters
  // remain.
  Snapshot s;
  uplink(s);
  withWFP(s, {}, {block("ProtonVPN kill switch", {}, 0)});
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "path.internet")->ok, true);
  EXPECT_EQ(a.summary(), "Остались фильтры kill switch от Proton VPN — удалите их кнопкой.");
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "wfp.stale");
  // The detail is streamed on failure, so a wording change shows the whole sentence, not just a
  // failed position check.
  EXPECT_EQ(a.findings.front().f.detail.find("не пускают трафик"), std::string::npos) << a.findings.front().f.detail;
}

// Walks the combinations of program, internet and conditions. "critical" needs all three at once:
// the program is not running, the internet is known to be down, and the filter has 0 conditions.
// Changing the internet to unknown or the conditions to 3 brings it down from 93 to 48.
TEST(FilterFindings, SeverityFollowsTheProgramAndTheInternet) {
  struct Case {
    bool running;
    // Unset means the probe was not recorded, which must not be treated as a failed one: the
    // second case stays at "warn" where the first is "critical".
    std::optional<bool> internet;
    int64_t conditions;
    std::string_view id, severity;
    int prio;
    // A running program's filters leave the row good while the internet works, and turn it bad
    // once the internet is down. Left-overs make the row bad in every case listed.
    std::optional<bool> rowOK;
  };
  for (const Case& c : {
           Case{false, false, 0, "wfp.stale", "critical", 93, false},
           Case{false, std::nullopt, 0, "wfp.stale", "warn", 48, false},
           Case{false, false, 3, "wfp.stale", "warn", 48, false},
           Case{true, true, 0, "wfp.killswitch", "info", 8, true},
           Case{true, false, 0, "wfp.killswitch", "warn", 50, false},
       }) {
    Snapshot s;
    withWFP(s, {}, {block("ProtonVPN kill switch", {}, c.conditions)});
    // With the process present, the same filter is a working kill switch and is reported under
    // another id.
    if (c.running) s.Processes = {{.PID = 9, .Name = "ProtonVPN.exe", .Sig = "Proton VPN"}};
    // Leaving Internet empty is how the unknown state is set up; no entry is written in that case.
    if (c.internet) s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = *c.internet}};
    analysis a = analyze(s);
    auto got = findingsOf(a, c.id);
    // The assertion stops the test before got[0] is read from an empty list. The priority is
    // printed because the same id occurs in several cases.
    ASSERT_EQ(got.size(), 1u) << c.id << " " << c.prio;
    EXPECT_EQ(got[0]->f.severity, c.severity);
    EXPECT_EQ(got[0]->prio, c.prio);
    EXPECT_EQ(rowOf(a, "filter.wfp")->ok, c.rowOK) << c.prio;
  }
}

TEST(FilterFindings, CountsTakeTheirPluralAndAFailedSectionIsSkipped) {
  // Covers the three Russian plural forms. 21 takes the singular and 22 the "few" form by their
  // last digit, 25 takes the "many" form, and 11 is the exception: it ends in 1 but takes "many"
  // as well.
  for (auto [n, noun] : std::vector<std::pair<int, std::string>>{
           {21, "21 запрет"}, {22, "22 запрета"}, {11, "11 запретов"}, {25, "25 запретов"}}) {
    Snapshot s;
    // The copies are identical, down to the key "k", and all n must be counted, so filters may not
    // be merged by key or name.
    withWFP(s, {}, std::vector<WFPFilter>(n, block("NordVPN block")));
    analysis a = analyze(s);
    // The trailing " (" pins the end of the noun. Without it "21 запрет" would also match "21
    // запрета", and a wrong plural would pass.
    EXPECT_NE(rowOf(a, "filter.wfp")->detail.find("NordVPN: " + noun + " ("), std::string::npos) << n;
  }
  // A section that failed to be collected still gets its row, with the reason as the detail. A
  // section that is merely absent, as in the snapshot "none" below, gets no row at all.
  Snapshot s;
  s.OS = "windows";
  s.setErr("wfp", base::Error("нужны права администратора"));
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "filter.wfp")->title, "Постоянные фильтры WFP");
  EXPECT_EQ(rowOf(a, "filter.wfp")->detail, "Не удалось проверить: нужны права администратора");
  Snapshot none;
  none.OS = "windows";
  EXPECT_EQ(rowOf(analyze(none), "filter.wfp"), nullptr);
}

// Five entries go in and one foreign module comes out. A provider is suspected when its chain is
// longer than 1 and its library lies outside the system directory. The same library appears in the
// 64 and 32 catalogs and must be named once, while the total still counts both.
TEST(FilterFindings, ForeignWinsockModules) {
  Snapshot s;
  s.OS = "windows";
  s.Winsock = collect::WinsockCatalog{
      .Entries = {
          {.Name = "MSAFD Tcpip", .Path = "%SystemRoot%\\system32\\mswsock.dll", .ChainLen = 1},
          // A base protocol is never foreign, wherever it lies.
          {.Name = "Base", .Path = "D:\\odd\\base.dll", .ChainLen = 1},
          {.Name = "Layered", .Path = "%windir%\\system32\\nlalsp.dll", .ChainLen = 2},
          {.Name = "Proxifier", .Path = "C:/Program Files/Proxifier/PrxerDrv.dll", .ChainLen = 2, .Catalog = "64"},
          {.Name = "Proxifier", .Path = "C:/Program Files/Proxifier/PrxerDrv.dll", .ChainLen = 2, .Catalog = "32"},
      }};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "filter.winsock")->detail, "поставщиков: 5; посторонние модули: Proxifier (PrxerDrv.dll)");
  EXPECT_EQ(rowOf(a, "filter.winsock")->ok, false);
  // The two catalog entries of one module make one finding, not two.
  auto lsp = findingsOf(a, "winsock.lsp");
  ASSERT_EQ(lsp.size(), 1u);
  EXPECT_EQ(lsp[0]->prio, 41);
  EXPECT_EQ(lsp[0]->f.fix->action, "winsock.reset");

  // Keeps the first three entries and drops both foreign ones. The layered provider under %windir%
  // stays, so this also proves that a long chain alone is not held against a system library.
  s.Winsock->Entries.resize(3);
  analysis clean = analyze(s);
  EXPECT_EQ(rowOf(clean, "filter.winsock")->ok, true);
  EXPECT_TRUE(findingsOf(clean, "winsock.lsp").empty());
}

// Unreadable processes or services find no program running: the filters of a known program are its left-overs too.
TEST(FilterFindings, UnreadableProgramsStillLeaveTheFiltersJudged) {
  // The two sections are failed one at a time, since a program can be recognised by its process or
  // by its service and losing either must not silence the analysis.
  for (std::string_view section : {"processes", "services"}) {
    Snapshot s;
    withWFP(s, {{.Key = "gone", .Name = "Some Tunnel", .ServiceName = "sometun", .ServiceMissing = true}},
            {block("NordVPN block", {}, 0), block("x", "gone")});
    // The internet is down, so the group with 0 conditions can reach "critical"; the other group
    // keeps the default of 2 conditions.
    s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = false}};
    s.setErr(section, base::Error("нет доступа"));
    analysis a = analyze(s);
    auto stale = findingsOf(a, "wfp.stale");
    ASSERT_EQ(stale.size(), 2u) << section;
    // The group that may cut all traffic is expected first, ahead of the narrower one.
    EXPECT_EQ(stale[0]->f.title, "Остались фильтры kill switch от NordVPN");
    EXPECT_EQ(stale[0]->f.severity, "critical") << "a filter without conditions, and no internet";
    EXPECT_EQ(stale[1]->f.title, "Остались фильтры kill switch от Some Tunnel");
    EXPECT_EQ(rowOf(a, "filter.wfp")->ok, false) << section;
    EXPECT_NE(rowOf(a, "filter.wfp")->detail.find("NordVPN: 1 запрет (программа не запущена)"), std::string::npos);
    // Asks the grouping directly, with facts built from the same incomplete snapshot: failing to
    // list programs must not take away the ability to remove the groups.
    for (const wfpGroup& g : foreignWFP(s, newFacts(s))) EXPECT_TRUE(g.removable()) << g.Label;
  }
}

using collect::FWProfile;
using collect::FWRule;

// The wired uplink of the fixture on a network of the given category, and the firewall's state.
void withFirewall(Snapshot& s, const std::string& category, std::vector<FWProfile> profiles,
                  std::vector<FWRule> rules) {
  uplink(s);
  // An empty category adds no network profile, which is how tests set up an uplink whose active
  // firewall profile is unknown.
  if (!category.empty()) s.NetProfiles = {{.Index = 4, .Alias = "Ethernet", .Category = category, .IPv4 = "Internet"}};
  s.Firewall = collect::FirewallState{.Profiles = std::move(profiles), .BlockRules = std::move(rules)};
}

// Domain and Private are on and let programs out. Public is off although its default is "Block",
// so the row has to show it simply as switched off, with no remark about outbound traffic.
std::vector<FWProfile> outboundAllowed() {
  return {{.Name = "Domain", .Enabled = true, .DefaultOutbound = "Allow"},
          {.Name = "Private", .Enabled = true, .DefaultOutbound = "Allow"},
          {.Name = "Public", .Enabled = false, .DefaultOutbound = "Block"}};
}

TEST(FirewallFindings, RowNamesTheProfilesAndCountsTheRules) {
  Snapshot s;
  // The rule is limited to port 443. It is counted in the row, but a narrow rule must not turn the
  // row bad or raise the block-all finding checked below.
  withFirewall(s, "Private", outboundAllowed(), {{.DisplayName = "Block telemetry", .RemotePort = "443"}});
  analysis a = analyze(s);
  const ipc::Check* row = rowOf(a, "filter.firewall");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->title, "Брандмауэр Windows");
  EXPECT_EQ(row->ok, true);
  EXPECT_EQ(row->detail,
            "доменный: включён; частная сеть: включён; общественная сеть: выключен; правил запрета исходящих: 1");
  EXPECT_TRUE(findingsOf(a, "fw.outblock").empty());
  EXPECT_TRUE(findingsOf(a, "fw.blockall").empty());

  // The firewall section exists but holds nothing. The row is still shown, with "no data" in place
  // of the profiles and a rule count of 0, unlike a snapshot that has no section.
  Snapshot none;
  withFirewall(none, "", {}, {});
  EXPECT_EQ(rowOf(analyze(none), "filter.firewall")->detail, "нет данных; правил запрета исходящих: 0");
}

// Which profile is active comes from the uplink's network category; without one, every profile counts.
TEST(FirewallFindings, OutboundBlockOfAnActiveProfile) {
  // Two profiles block and one allows, so the result depends on which is active. The last "block"
  // is in lower case on purpose: the comparison must ignore case.
  const std::vector<FWProfile> domainAndPublicBlock = {{.Name = "Domain", .Enabled = true, .DefaultOutbound = "Block"},
                                                       {.Name = "Private", .Enabled = true, .DefaultOutbound = "Allow"},
                                                       {.Name = "Public", .Enabled = true, .DefaultOutbound = "block"}};
  struct Case {
    std::string category;
    std::optional<bool> internet;
    std::string wantProfile;  // empty: no finding
    std::string severity;
    int prio;
  };
  // With Public active, a failed probe gives "critical" at 91 and a working one "warn" at 58. An
  // unknown internet is treated like a working one here. With Private active the blocking defaults
  // of the two inactive profiles do not matter.
  const Case cases[] = {
      {"Public", false, "общественная сеть", "critical", 91},
      {"Public", true, "общественная сеть", "warn", 58},
      {"Private", false, "", "", 0},
      {"DomainAuthenticated", std::nullopt, "доменный", "warn", 58},
      {"", std::nullopt, "общественная сеть", "warn", 58},  // no known uplink profile: both count, the later wins
  };
  for (const Case& c : cases) {
    Snapshot s;
    withFirewall(s, c.category, domainAndPublicBlock, {});
    if (c.internet) s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = *c.internet}};
    analysis a = analyze(s);
    auto found = findingsOf(a, "fw.outblock");
    // The row is good exactly when no finding is expected, so the two cannot drift apart.
    EXPECT_EQ(rowOf(a, "filter.firewall")->ok, c.wantProfile.empty()) << c.category;
    if (c.wantProfile.empty()) {
      EXPECT_TRUE(found.empty()) << c.category;
      // Leaves before the size assertion, which would fail for a case that expects no finding.
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.category;
    EXPECT_EQ(found[0]->f.severity, c.severity) << c.category;
    EXPECT_EQ(found[0]->prio, c.prio) << c.category;
    EXPECT_EQ(found[0]->f.detail, "В профиле «" + c.wantProfile +
                                      "» программам запрещено выходить в сеть. Верните: брандмауэр → «Дополнительные "
                                      "параметры» → «Свойства» → «Исходящие подключения: разрешить».")
        << c.category;
    // There is no button for this one: the detail itself tells the user which settings to change.
    EXPECT_FALSE(found[0]->f.fix);
  }
}

TEST(FirewallFindings, BlockAllAndVPNProgramRules) {
  // Only the fourth rule blocks everything on the active network. The first is limited to a port,
  // the second applies to Private while the uplink is Public, and the others name a program. "Any"
  // and "*" must be read as no restriction, and "Domain, Public" as a list with a space after the
  // comma.
  const std::vector<FWRule> rules = {
      {.DisplayName = "Только порт", .RemotePort = "443"},
      {.DisplayName = "Kill switch (частная)", .Profile = "Private"},
      {.DisplayName = "Block Happ", .Program = "C:/Program Files/Happ/happ.exe", .Profile = "Private"},
      {.DisplayName = "Kill switch", .Program = "Any", .RemoteAddress = "*", .Profile = "Domain, Public"},
      {.DisplayName = "Block Orvanta", .Program = "C:\\Program Files\\Orvanta VPN\\kvelo-svc.exe"},
      {.DisplayName = "Block notepad", .Program = "C:\\Windows\\notepad.exe"},
  };
  Snapshot s;
  withFirewall(s, "Public", outboundAllowed(), rules);
  // A block-all rule together with a failed probe is what makes the finding "critical".
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = false}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "filter.firewall")->ok, false);
  const finding* all = findingOf(a, "fw.blockall");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->f.severity, "critical");
  EXPECT_EQ(all->prio, 92);
  EXPECT_EQ(all->summary, "Правило брандмауэра «Kill switch» не пускает трафик — отключите его.");
  // A VPN program's rule counts whatever its profile; the first one is named.
  const finding* vpn = findingOf(a, "fw.vpnblocked");
  ASSERT_NE(vpn, nullptr);
  EXPECT_EQ(vpn->prio, 63);
  EXPECT_EQ(vpn->f.detail,
            "Правило «Block Happ» не пускает в сеть happ.exe, поэтому VPN не подключается. Отключите его в «Правилах "
            "для исходящего подключения» брандмауэра.");
  EXPECT_EQ(vpn->summary, "Брандмауэр не пускает в сеть happ.exe — отключите это правило.");

  // The program is recognised by its file name, here in a folder that says nothing about a VPN; an
  // ordinary system executable is not matched.
  EXPECT_TRUE(vpnProgram("D:\\apps\\KveloDoctor.exe"));
  EXPECT_FALSE(vpnProgram("C:\\Windows\\System32\\svchost.exe"));
  // "Any" covers whatever profile is active, while a list that leaves the active one out does not
  // apply.
  EXPECT_TRUE(fwProfileActive("Any", std::set<std::string>{"public"}));
  EXPECT_FALSE(fwProfileActive("Private,Domain", std::set<std::string>{"public"}));
}

// From the script's answer to the row: a rule list that could not be read counts as no rules, so the profiles alone
// judge the firewall; a failed script leaves the row unjudged.
TEST(FirewallFindings, UnreadRulesCountAsNoneAndAFailedScriptIsNotJudged) {
  // Returns the opening part of a JSON answer, up to and including a comma. Each case that uses it
  // must append the rules part and the closing brace, otherwise the whole answer would be
  // undecodable and the case would test something else.
  auto profiles = [](std::string_view privateOut) {
    return R"({"fwp":[{"Name":"Domain","Enabled":"True","Out":"Allow"},{"Name":"Private","Enabled":"True","Out":")" +
           std::string(privateOut) + R"("}],)";
  };
  struct Case {
    std::string_view name;
    std::string out;  // the script's answer
    // Unset stands for a row that is shown without a verdict.
    std::optional<bool> ok;
    std::string detail;
  };
  const std::string allowed = "доменный: включён; частная сеть: включён; правил запрета исходящих: 0";
  // The second case gives a number where a rule's name belongs, so the list exists but cannot be
  // decoded; it must end like the case with a reported error. The third shows that a blocking
  // profile is still caught when the rules are lost. The last has an empty answer.
  const Case cases[] = {
      {"rules failed", profiles("Allow") + R"("fwr_error":"Служба не запущена"})", true, allowed},
      {"rules undecodable", profiles("Allow") + R"("fwr":[{"Name":3}]})", true, allowed},
      {"rules failed, profile blocks", profiles("Block") + R"("fwr_error":"x"})", false,
       "доменный: включён; частная сеть: включён, исходящие запрещены по умолчанию; правил запрета исходящих: 0"},
      {"script failed", "", std::nullopt, "Не удалось проверить: PowerShell ничего не ответил"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    uplink(s);
    s.NetProfiles = {{.Index = 4, .Alias = "Ethernet", .Category = "Private", .IPv4 = "Internet"}};
    // The status is Ok and the exit code 0 in every case, so the failure of the last one has to be
    // noticed from the empty output alone.
    collect::psFirewallFrom(s, collect::psSections({.out = c.out, .status = base::Ok(), .exitCode = 0}));
    analysis a = analyze(s);
    ASSERT_NE(rowOf(a, "filter.firewall"), nullptr) << c.name;
    EXPECT_EQ(rowOf(a, "filter.firewall")->ok, c.ok) << c.name;
    EXPECT_EQ(rowOf(a, "filter.firewall")->detail, c.detail) << c.name;
  }
}

// The row lists five records as four, because the product registered twice is merged. The finding
// is narrower: it names the enabled antivirus and the enabled third-party firewall, and leaves out
// the disabled product and the system's own antivirus.
TEST(SecurityProducts, RowAndInspectingAntivirus) {
  Snapshot s;
  s.OS = "windows";
  s.Security = {{.Kind = "av", .Name = "Kaspersky Internet Security", .Enabled = true},
                {.Kind = "av", .Name = "Kaspersky Internet Security", .Enabled = true},
                {.Kind = "av", .Name = "ESET NOD32", .Enabled = false},
                {.Kind = "fw", .Name = "Outpost Firewall", .Enabled = true},
                {.Kind = "av", .Name = "Windows Defender", .Enabled = true}};
  analysis a = analyze(s);
  const ipc::Check* row = rowOf(a, "filter.av");
  EXPECT_EQ(row->ok, true);
  EXPECT_EQ(row->detail,
            "антивирус Kaspersky Internet Security (включён); антивирус ESET NOD32 (выключен); сетевой экран Outpost "
            "Firewall (включён); антивирус Windows Defender (включён)");
  const finding* av = findingOf(a, "av.network");
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av->f.severity, "info");
  EXPECT_EQ(av->prio, 15);
  EXPECT_EQ(av->f.title, "Антивирус проверяет сетевые соединения: Kaspersky Internet Security, Outpost Firewall");

  // Having no products recorded still produces a row on Windows, but no finding.
  Snapshot empty;
  empty.OS = "windows";
  analysis b = analyze(empty);
  EXPECT_EQ(rowOf(b, "filter.av")->detail, "не найдено");
  EXPECT_EQ(findingOf(b, "av.network"), nullptr);
}

}  // namespace
}  // namespace doctor::analyze
