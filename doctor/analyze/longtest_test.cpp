// What the long test changes after the sort: a dropped id, and the findings reworded for a network where the
// mobile-internet profile carries no data either.
#include <gtest/gtest.h>

#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;

TEST(LongTestFindings, DropRemovesEveryFindingOfTheIdAndKeepsTheOrder) {
  Snapshot s;
  analysis a(s, Facts{});
  a.add("net.somecut", "warn", "a", "", 60, "");
  a.add("tunnel.down", "critical", "b", "", 64, "");
  a.add("net.somecut", "warn", "c", "", 60, "");
  a.add("net.sni", "warn", "d", "", 66, "");
  a.drop("net.somecut");
  ASSERT_EQ(a.findings.size(), 2u);
  EXPECT_EQ(a.findings[0].f.title, "b");
  EXPECT_EQ(a.findings[1].f.title, "d");
  a.drop("net.none");
  EXPECT_EQ(a.findings.size(), 2u);
}

TEST(LongTestFindings, NoAdviceOfADeadMobileProfile) {
  const std::string support = product::Get().supportHandle;
  const std::string noneWorks =
      "Из вашей сети не работает ни один наш сервер — попробуйте другую сеть и напишите в поддержку.";
  struct Case {
    serverGroups g;
    std::string detail, summary;
  };
  // Every way the cut-network finding can advise the mobile-internet profile, as the analyser words it.
  const Case cases[] = {
      {{.directBad = {"A"}, .cdnOK = {"M"}, .directCount = 1, .cdnCount = 1},
       "Не работает ни один сервер, даже «Мобильный интернет». Попробуйте другую сеть (например, интернет с телефона) "
       "и напишите в поддержку " +
           support + ".",
       noneWorks},
      {{.directBad = {"A"}, .directCount = 1},
       "Не работает ни один сервер, даже «Мобильный интернет». Попробуйте другую сеть (например, интернет с телефона) "
       "и напишите в поддержку " +
           support + ".",
       noneWorks},
      // Already says that the mobile-internet profile does not answer: as it was.
      {{.cdnBad = {"M"}, .cdnCount = 1},
       "Не отвечает и «Мобильный интернет». Попробуйте другую сеть (например, интернет с телефона) и напишите в "
       "поддержку " +
           support + ".",
       noneWorks},
  };
  for (const Case& c : cases) {
    Snapshot s;
    analysis a(s, Facts{});
    a.serverFindings(c.g);
    a.dropMobileAdvice();
    const finding* cut = findingOf(a, "net.allcut");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->f.detail, c.detail);
    EXPECT_EQ(cut->summary, c.summary);
  }

  // The restricted network, with the tunnel down and up.
  Snapshot s;
  s.Net.Canaries = {{.Kind = "ru", .OK = true}, {.Kind = "foreign", .OK = false}};
  analysis a(s, Facts{});
  ASSERT_TRUE(a.canaries("", {.cdnOK = {"M"}, .cdnCount = 1}));
  a.add("tunnel.freeze", "critical", "t",
        "Маленькие запросы проходят, а загрузка обрывается на ~16 КБ. Выберите другой сервер или «Мобильный интернет».",
        67, "Провайдер обрывает загрузку через этот сервер — выберите другой сервер или «Мобильный интернет».");
  a.dropMobileAdvice();
  const finding* r = findingOf(a, "net.restricted");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->f.detail,
            "Российские сайты открываются, а зарубежные и наши серверы — нет. «Мобильный интернет» тоже не отвечает — "
            "попробуйте другую сеть.");
  EXPECT_EQ(r->summary, "Мобильная сеть пропускает только российские сайты — попробуйте другую сеть.");
  const finding* t = findingOf(a, "tunnel.freeze");
  EXPECT_EQ(t->f.detail, "Маленькие запросы проходят, а загрузка обрывается на ~16 КБ. Выберите другой сервер.");
  EXPECT_EQ(t->summary, "Провайдер обрывает загрузку через этот сервер — выберите другой сервер.");

  // With the VPN carrying data both are info findings, and neither advises the profile any more.
  Snapshot up;
  up.Net.Canaries = s.Net.Canaries;
  up.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok"};
  analysis b(up, Facts{});
  ASSERT_TRUE(b.canaries("", {.cdnCount = 1}));
  b.serverFindings({.directBad = {"A"}, .directCount = 1});
  b.dropMobileAdvice();
  ASSERT_EQ(b.findings.size(), 2u);
  for (const finding& x : b.findings) {
    EXPECT_EQ(x.f.severity, "info");
    EXPECT_EQ(x.f.detail.find("Мобильный интернет"), std::string::npos) << x.f.id << ": " << x.f.detail;
  }
}

}  // namespace
}  // namespace doctor::analyze
