// The analysis frame: the order of findings, the summary, skipped sections, repair references and plurals.
#include "doctor/analyze/analysis.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace doctor::analyze {
namespace {

// Flattens the findings to their ids, so that one vector comparison checks content and order
// together and prints both lists on failure.
std::vector<std::string> idsOf(const analysis& a) {
  std::vector<std::string> ids;
  for (const finding& x : a.findings) ids.push_back(x.f.id);
  return ids;
}

TEST(Analysis, FindingsSortBySeverityThenPriorityAndKeepTheirOrderOnTies) {
  Snapshot s;
  analysis a = analyze(s);
  // The input mixes severities on purpose. Severity decides first, so w21 comes before i1;
  // priority decides next, so w25 comes before w21; w25 and w25b tie at 25 and must keep the order
  // they were added in, which needs a stable sort. The unknown severity goes last although its 99
  // is the highest priority.
  a.add("w21", "warn", "t", "d", 21, "");
  a.add("w25", "warn", "t", "d", 25, "");
  a.add("c65", "critical", "t", "d", 65, "");
  a.add("w25b", "warn", "t", "d", 25, "");
  a.add("odd", "strange", "t", "d", 99, "");
  a.add("i1", "info", "t", "d", 1, "");
  sortFindings(a.findings);
  EXPECT_EQ(idsOf(a), (std::vector<std::string>{"c65", "w25", "w25b", "w21", "i1", "odd"}));
}

TEST(Analysis, SummaryPicksTheFirstNonInfoLineElseAFixedText) {
  Snapshot s;
  {
    analysis a = analyze(s);
    EXPECT_EQ(a.summary(), "Серьёзных проблем не нашли.");
    a.add("c", "critical", "t", "d", 65, "");
    // This warning has the lower severity and priority but still gives the summary, because the
    // critical finding has an empty line and empty lines are passed over. The info line does not
    // count even at 99.
    a.add("w", "warn", "t", "d", 10, "предупреждение");
    a.add("i", "info", "t", "d", 99, "справка");
    EXPECT_EQ(a.summary(), "предупреждение");
    // Priority 1 is below the warning's 10, so this shows that severity outweighs priority here as
    // well.
    a.add("c2", "critical", "t", "d", 1, "беда");
    EXPECT_EQ(a.summary(), "беда");
    EXPECT_FALSE(a.clean());
  }
  analysis quiet = analyze(s);
  // With no findings at all, the lost connection alone must change the fixed text and make clean()
  // false.
  quiet.f.internet = false;
  EXPECT_EQ(quiet.summary(), "Интернета нет, причину найти не удалось — перезагрузите роутер и компьютер.");
  EXPECT_FALSE(quiet.clean());
  // A blocked bypass accounts for the lost connection, so clean() turns true while internet is
  // still false.
  quiet.f.bypassBlocked = true;
  EXPECT_TRUE(quiet.clean());
}

TEST(Analysis, FailedSectionBecomesARowWithoutVerdict) {
  Snapshot s;
  s.setErr("routes", base::Error("таблица маршрутов: отказано"));
  // An empty error text still counts as a failure: what matters is that the section has an error,
  // not what it says.
  s.setErr("nrpt", base::Error(""));
  analysis a = analyze(s);
  EXPECT_TRUE(a.skipped("route.default", "route", "Маршрут", "routes"));
  EXPECT_TRUE(a.skipped("nrpt.rules", "dns", "NRPT", "nrpt"));
  // No error was set for this section, so the call returns false and adds no row. The last row
  // checked below is therefore still the NRPT one.
  EXPECT_FALSE(a.skipped("adapter.x", "adapter", "Адаптеры", "adapters"));
  ASSERT_GE(a.checks.size(), 2u);
  // Counted from the end, because analyze() has already put rows of its own in front.
  const ipc::Check& route = a.checks[a.checks.size() - 2];
  EXPECT_EQ(route.id, "route.default");
  EXPECT_FALSE(route.ok.has_value());
  EXPECT_EQ(route.detail, "Не удалось проверить: таблица маршрутов: отказано");
  EXPECT_EQ(a.checks.back().detail, "Не удалось проверить: ");
}

TEST(Analysis, ReportListsAreAlwaysArraysAndFindingsKeepOnlyTheirRecord) {
  Snapshot s;  // no system named: no analyser runs
  analysis a = analyze(s);
  a.checks.clear();  // the system row that every snapshot gets
  std::string empty = json::Encode(a.report("dr-1", 5));
  EXPECT_NE(empty.find("\"findings\":[]"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\"checks\":[]"), std::string::npos) << empty;

  a.add("proxy.stale", "warn", "t", "d", 40, "строка", "proxy.clear");
  a.add("wfp.foreign", "critical", "t", "d", 90, "", "wfp.foreign.remove");
  ipc::Report r = a.report("dr-1", 5);
  std::string text = json::Encode(r);
  EXPECT_EQ(text.find("prio"), std::string::npos);
  // The critical finding stays second, so report() keeps the order of the list; sorting is a
  // separate step.
  EXPECT_EQ(r.findings[0].fix->title, "Снять оставшийся прокси");
  EXPECT_FALSE(r.findings[0].fix->risky);
  EXPECT_TRUE(r.findings[1].fix->risky);
  EXPECT_EQ(r.createdAt, 5);
}

TEST(Analysis, RepairTablesAndWords) {
  // The size and both ends are pinned, so adding, dropping or moving an action at either end shows
  // up here.
  EXPECT_EQ(Actions().size(), 12u);
  EXPECT_EQ(Actions().front(), "proxy.clear");
  EXPECT_EQ(Actions().back(), "tcpip.reset");
  EXPECT_EQ(FixTitle("nope"), "");
  EXPECT_FALSE(IsRisky("hosts.restore"));
  EXPECT_TRUE(IsRisky("adapters.ghost.remove"));
  EXPECT_FALSE(RiskNote("vpn.service.stop").empty());
  EXPECT_TRUE(RiskNote("winsock.reset").empty());

  struct Row {
    int64_t n;
    std::string_view want;
  };
  // The last two digits are looked at before the last one: 11 and 111 end in 1 but take the third
  // form, while 21 takes the first. Zero takes the third form too.
  for (Row r : {Row{1, "день"},
                {2, "дня"},
                {5, "дней"},
                {11, "дней"},
                {12, "дней"},
                {21, "день"},
                {22, "дня"},
                {111, "дней"},
                {0, "дней"}})
    EXPECT_EQ(plural(r.n, "день", "дня", "дней"), r.want) << r.n;
  EXPECT_EQ(joinOr({}, "нет"), "нет");
  EXPECT_EQ(joinOr({"a", "b"}, "нет"), "a; b");
  // The first occurrence keeps its place and later duplicates go.
  EXPECT_EQ(uniq({"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace doctor::analyze
