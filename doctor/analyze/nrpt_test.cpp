// The NRPT part of the DNS analysis: which rules are a VPN's, and whose servers the finding names.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;
using lookup::rowOf;

TEST(NRPTFindings, TheCriticalFindingNamesTheServersOfTheRuleForAllNames) {
  Snapshot s;
  s.OS = "windows";
  s.NRPT = {
      {.Key = "a",
       .Namespaces = std::vector<std::string>{".corp.example", ".vpn.example"},
       .Servers = {"10.9.0.1"},
       .DisplayName = "NordVPN"},
      {.Key = "b", .Namespaces = std::vector<std::string>{" . "}, .Servers = {"10.8.0.1", "10.8.0.2"}},
      // Group policy without a program's name is the company's, whatever its server does.
      {.Key = "c", .Policy = true, .Namespaces = std::vector<std::string>{"."}, .Servers = {"10.7.0.1"}},
  };
  s.Net.AdapterDNS = {{.Adapter = "NRPT", .Server = "10.8.0.1", .OK = false},
                      {.Adapter = "NRPT", .Server = "10.7.0.1", .OK = false}};
  analysis a = analyze(s);
  const finding* f = findingOf(a, "dns.nrpt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->f.severity, "critical");
  EXPECT_EQ(f->prio, 73);
  EXPECT_EQ(f->f.detail,
            "Политика DNS Windows (NRPT) отправляет все имена на 10.8.0.1; 10.8.0.2, а он не отвечает. Удалите правило "
            "кнопкой.");
  EXPECT_EQ(f->f.fix->action, "nrpt.remove");
  EXPECT_EQ(rowOf(a, "dns.nrpt")->detail, "2 домена → 10.9.0.1; все имена → 10.8.0.1; 10.8.0.2; все имена → 10.7.0.1");
  EXPECT_EQ(rowOf(a, "dns.nrpt")->ok, false);
  EXPECT_EQ(vpnNRPT(s).size(), 2u);
}

TEST(NRPTFindings, RulesForSomeNamesAndRulesThatAreNotAVPNs) {
  Snapshot s;
  s.OS = "windows";
  s.NRPT = {{.Key = "p", .Namespaces = std::vector<std::string>{".x"}, .DisplayName = "ProtonVPN"},
            {.Key = "n", .Namespaces = std::vector<std::string>{".y"}, .Comment = "NordVPN"}};
  {
    analysis a = analyze(s);
    const finding* f = findingOf(a, "dns.nrpt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f.severity, "warn");
    EXPECT_EQ(f->f.detail, "2 правила отправляют часть имён на сервер VPN, которого нет. Удалите их кнопкой.");
  }
  {
    // The verb and the pronoun follow the number.
    s.Processes = {{.PID = 2, .Name = "nordvpn.exe", .Sig = "NordVPN"}};
    analysis one = analyze(s);
    ASSERT_NE(findingOf(one, "dns.nrpt"), nullptr);
    EXPECT_EQ(findingOf(one, "dns.nrpt")->f.detail,
              "1 правило отправляет часть имён на сервер VPN, которого нет. Удалите его кнопкой.");
  }
  // A running program keeps its rules; a server without a probe decides nothing.
  s.Processes = {{.PID = 1, .Name = "ProtonVPN.exe", .Sig = "Proton VPN"},
                 {.PID = 2, .Name = "nordvpn.exe", .Sig = "NordVPN"}};
  s.NRPT.push_back({.Key = "z", .Namespaces = std::vector<std::string>{"."}, .Servers = {"10.1.1.1"}});
  analysis a = analyze(s);
  EXPECT_FALSE(a.has("dns.nrpt"));
  EXPECT_EQ(rowOf(a, "dns.nrpt")->ok, true);

  // Unreadable processes or services find no program running: the rule of a program is still its left-over.
  for (std::string_view section : {"processes", "services"}) {
    Snapshot unknown;
    unknown.OS = "windows";
    unknown.NRPT = {{.Key = "p", .Namespaces = std::vector<std::string>{"."}, .DisplayName = "ProtonVPN"}};
    unknown.setErr(section, base::Error("нет доступа"));
    EXPECT_EQ(vpnNRPT(unknown).size(), 1u) << section;
    analysis judged = analyze(unknown);
    EXPECT_EQ(rowOf(judged, "dns.nrpt")->ok, false) << section;
    ASSERT_NE(findingOf(judged, "dns.nrpt"), nullptr) << section;
    EXPECT_EQ(findingOf(judged, "dns.nrpt")->f.severity, "critical") << section;
  }

  Snapshot failed;
  failed.OS = "windows";
  failed.setErr("nrpt", base::Error("реестр"));
  analysis skipped = analyze(failed);
  EXPECT_EQ(rowOf(skipped, "dns.nrpt")->detail, "Не удалось проверить: реестр");
}

}  // namespace
}  // namespace doctor::analyze
