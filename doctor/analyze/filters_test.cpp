// The filter analysis: foreign filtering-platform filters grouped by program, the row and one finding per group.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingsOf;
using lookup::rowOf;

using collect::WFPFilter;
using collect::WFPProvider;

WFPFilter block(std::string name, std::string provider = {}, int64_t conditions = 2) {
  return {.Key = "k",
          .Name = std::move(name),
          .ProviderKey = std::move(provider),
          .Layer = "connect4",
          .Action = "block",
          .Persistent = true,
          .Conditions = conditions};
}

void withWFP(Snapshot& s, std::vector<WFPProvider> providers, std::vector<WFPFilter> filters) {
  s.OS = "windows";
  s.WFP = collect::WFPState{.Total = 40, .Providers = std::move(providers), .Filters = std::move(filters)};
}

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
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "filter.wfp")->detail,
            "всего фильтров: 40; от VPN: Some Tunnel: 1 запрет (программа удалена); NordVPN: 2 запрета (программа не "
            "запущена); Cisco AnyConnect: 1 запрет (корпоративный VPN)");
  EXPECT_EQ(rowOf(a, "filter.wfp")->ok, false);
  auto stale = findingsOf(a, "wfp.stale");
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0]->f.severity, "warn");
  EXPECT_EQ(stale[0]->prio, 48);
  EXPECT_EQ(stale[0]->f.fix->action, "wfp.foreign.remove");
  EXPECT_TRUE(stale[0]->f.fix->risky);
  EXPECT_EQ(findingsOf(a, "wfp.corporate").size(), 1u);
}

TEST(FilterFindings, SeverityFollowsTheProgramAndTheInternet) {
  struct Case {
    bool running;
    std::optional<bool> internet;
    int64_t conditions;
    std::string_view id, severity;
    int prio;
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
    if (c.running) s.Processes = {{.PID = 9, .Name = "ProtonVPN.exe", .Sig = "Proton VPN"}};
    if (c.internet) s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = *c.internet}};
    analysis a = analyze(s);
    auto got = findingsOf(a, c.id);
    ASSERT_EQ(got.size(), 1u) << c.id << " " << c.prio;
    EXPECT_EQ(got[0]->f.severity, c.severity);
    EXPECT_EQ(got[0]->prio, c.prio);
    EXPECT_EQ(rowOf(a, "filter.wfp")->ok, c.rowOK) << c.prio;
  }
}

TEST(FilterFindings, CountsTakeTheirPluralAndAFailedSectionIsSkipped) {
  for (auto [n, noun] : std::vector<std::pair<int, std::string>>{
           {21, "21 запрет"}, {22, "22 запрета"}, {11, "11 запретов"}, {25, "25 запретов"}}) {
    Snapshot s;
    withWFP(s, {}, std::vector<WFPFilter>(n, block("NordVPN block")));
    analysis a = analyze(s);
    EXPECT_NE(rowOf(a, "filter.wfp")->detail.find("NordVPN: " + noun + " ("), std::string::npos) << n;
  }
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
  auto lsp = findingsOf(a, "winsock.lsp");
  ASSERT_EQ(lsp.size(), 1u);
  EXPECT_EQ(lsp[0]->prio, 41);
  EXPECT_EQ(lsp[0]->f.fix->action, "winsock.reset");

  s.Winsock->Entries.resize(3);
  analysis clean = analyze(s);
  EXPECT_EQ(rowOf(clean, "filter.winsock")->ok, true);
  EXPECT_TRUE(findingsOf(clean, "winsock.lsp").empty());
}

// Without the processes or the services nobody knows whether the program still runs: its filters are not offered.
TEST(FilterFindings, NoRemovalWhenWhetherTheProgramRunsIsUnknown) {
  for (std::string_view section : {"processes", "services"}) {
    Snapshot s;
    withWFP(s, {{.Key = "gone", .Name = "Some Tunnel", .ServiceName = "sometun", .ServiceMissing = true}},
            {block("NordVPN block", {}, 0), block("x", "gone")});
    s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = false}};
    s.setErr(section, base::Error("нет доступа"));
    analysis a = analyze(s);
    auto stale = findingsOf(a, "wfp.stale");
    ASSERT_EQ(stale.size(), 1u) << section;
    EXPECT_EQ(stale[0]->f.title, "Остались фильтры kill switch от Some Tunnel");
    EXPECT_NE(rowOf(a, "filter.wfp")->detail.find("NordVPN: 1 запрет (не удалось узнать, запущена ли программа)"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace doctor::analyze
