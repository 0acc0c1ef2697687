// The DNS analyser over built snapshots: the system against DNS over HTTPS, and the adapters' servers.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"
#include "doctor/analyze/uplink_test.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;
using lookup::rowOf;

// Each domain stands for one relation between the system's answer and the DoH answer, and the
// comment at its row names it. All seven go into one snapshot, so the test also shows that one
// name's result does not hide another's.
TEST(DNSFindings, SystemAnswersAgainstDoH) {
  Snapshot s;
  s.OS = "windows";
  s.Net.DNS = {
      {.Domain = "orvanta.test", .System = {"10.1.2.3"}, .DoH = {"203.0.113.10"}},             // spoofed
      {.Domain = "orvanta-vpn.test", .SystemErr = "имя не найдено", .DoH = {"203.0.113.11"}},  // withheld
      {.Domain = "a.test", .System = {"203.0.113.99"}, .DoH = {"203.0.113.12"}},               // differ
      {.Domain = "b.test", .System = {"10.1.2.3"}, .DoH = {"10.1.2.3"}},                       // same inside
      {.Domain = "c.test", .System = {"198.19.0.5"}, .DoH = {"203.0.113.13"}},                 // fake-ip
      {.Domain = "d.test", .DoH = {"203.0.113.14"}},                                           // silent, no error
      {.Domain = "ya.ru", .Control = true, .System = {"203.0.113.10"}, .DoH = {"203.0.113.10"}},
  };
  analysis a = analyze(s);
  // Counts names with at least one system address: orvanta.test, a.test, b.test, c.test and ya.ru
  // make 5, while the name with an error and the silent d.test do not count. The total is all 7,
  // control included.
  EXPECT_EQ(rowOf(a, "dns.system")->detail, "ответил на 5 из 7 запросов; через DoH — 7");
  EXPECT_EQ(rowOf(a, "dns.own")->ok, false);
  // Only three names are listed. b.test stays out because DoH gives the same inside address,
  // c.test because a fake-ip answer has its own finding, and d.test because silence without an
  // error is not reported as withheld.
  EXPECT_EQ(rowOf(a, "dns.own")->detail, "подменены: orvanta.test; не отдаются: orvanta-vpn.test; отличаются: a.test");
  // The next line reads through the returned pointer, so a missing finding has to end the test
  // here.
  ASSERT_TRUE(findingOf(a, "dns.spoofed"));
  EXPECT_EQ(findingOf(a, "dns.spoofed")->f.detail,
            "Для orvanta.test DNS отдаёт внутренний адрес — вход и обновление подписки могут не работать. Впишите DNS "
            "8.8.8.8 или включите шифрованный DNS.");
  EXPECT_TRUE(findingOf(a, "dns.missing"));
  EXPECT_TRUE(findingOf(a, "dns.differ"));
  EXPECT_TRUE(findingOf(a, "dns.fakeip"));
  // Five names still resolve, so failures of single names must not be raised to a resolver that is
  // broken as a whole.
  EXPECT_FALSE(findingOf(a, "dns.broken"));

  Snapshot silent;
  silent.Net.DNS = {{.Domain = "orvanta.test", .SystemErr = "нет ответа", .DoH = {"203.0.113.10"}}};
  analysis b = analyze(silent);
  EXPECT_TRUE(findingOf(b, "dns.broken"));
  EXPECT_FALSE(findingOf(b, "dns.missing"));  // nothing resolves, so nothing is withheld in particular
  EXPECT_EQ(rowOf(b, "dns.system")->ok, false);
  EXPECT_EQ(rowOf(b, "dns.system")->detail, "ответил на 0 из 1 запроса; через DoH — 1");  // the count takes its case
  // Nothing of ours resolved: whether our addresses are substituted was never seen.
  EXPECT_EQ(rowOf(b, "dns.own")->ok, std::nullopt);
}

// Every name fails by SERVFAIL while the adapter already asks 1.1.1.1 and 8.8.8.8, which answer the doctor's own
// query: the report does not advise entering them.
TEST(DNSFindings, NoAdviceThatIsFollowedAlready) {
  Snapshot s;
  // This has to run before the lines below, which index s.Adapters[0] and would otherwise read an
  // empty list.
  uplink(s);
  s.Adapters[0].DNS = {"1.1.1.1", "8.8.8.8"};
  // A probe by bare address succeeds, so the connection itself works and the failure can be laid
  // on name resolution.
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  s.Net.AdapterDNS = {{.Adapter = "Ethernet", .Server = "1.1.1.1", .OK = true},
                      {.Adapter = "Ethernet", .Server = "8.8.8.8", .OK = true}};
  // The controls fail together with our own name, and DoH resolves all three. That makes it a
  // fault of the resolver, not of one domain.
  s.Net.DNS = {{.Domain = "orvanta.test", .SystemErr = "SERVFAIL", .DoH = {"203.0.113.10"}},
               {.Domain = "ya.ru", .Control = true, .SystemErr = "SERVFAIL", .DoH = {"203.0.113.10"}},
               {.Domain = "www.gstatic.com", .Control = true, .SystemErr = "SERVFAIL", .DoH = {"203.0.113.10"}}};
  analysis a = analyze(s);
  // front() on an empty vector is undefined behaviour, so the test must stop here when there are
  // no findings.
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "dns.broken");
  EXPECT_EQ(a.findings.front().f.detail.find("впишите"), std::string::npos) << a.findings.front().f.detail;
  EXPECT_EQ(a.summary(), "Не работает DNS: Windows не может узнать адреса сайтов — перезагрузите роутер и компьютер.");
  // With no system answer for orvanta.test there is nothing to compare with DoH, so the row stays
  // unjudged instead of passing or failing.
  EXPECT_EQ(rowOf(a, "dns.own")->ok, std::nullopt);
}

// One snapshot is changed step by step, and each stage builds on the state the previous one left.
// Moving or dropping a stage changes what the later ones check.
TEST(DNSFindings, HandSetServersThatFail) {
  Snapshot s;
  uplink(s);
  s.Routes.clear();
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  s.Adapters[0].DHCP = true;
  s.Adapters[0].DNS = {"10.8.0.1", "192.168.1.1"};
  s.Adapters[0].DNSManual = {"10.8.0.1"};
  s.Net.AdapterDNS = {{.Adapter = "Ethernet", .Server = "10.8.0.1", .Err = "нет ответа"},
                      {.Adapter = "Ethernet", .Server = "192.168.1.1", .OK = true}};
  // The control name still resolves, which keeps the dead server at "warn". Clearing this answer
  // further down is what turns it critical.
  s.Net.DNS = {{.Domain = "ya.ru", .Control = true, .System = {"203.0.113.10"}, .DoH = {"203.0.113.10"}}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "dns.adapter")->detail, "Ethernet: 10.8.0.1 не отвечает; 192.168.1.1 отвечает (вписан вручную)");
  // The pointer leads into the analysis, so the result is kept in the named variable a for as long
  // as m is read.
  const finding* m = findingOf(a, "dns.manual");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->f.severity, "warn");
  // With DHCP on there is an automatic DNS to return to, so the offered action is the switch back
  // and not the removal of one server.
  EXPECT_EQ(m->f.fix->action, "dns.adapter.dhcp");
  EXPECT_EQ(m->f.detail,
            "У адаптера «Ethernet» вписан DNS 10.8.0.1, и он не отвечает. Верните автоматический DNS кнопкой — копия "
            "сохранится.");
  // Two servers entered, both silent: the words agree with them.
  s.Adapters[0].DNSManual = {"10.8.0.1", "10.8.0.2"};
  s.Net.AdapterDNS.push_back({.Adapter = "Ethernet", .Server = "10.8.0.2", .Err = "нет ответа"});
  // The temporary analysis lives until the end of the full expression, so its finding may be read
  // inside the macro but the pointer must not be stored.
  EXPECT_EQ(findingOf(analyze(s), "dns.manual")->f.detail,
            "У адаптера «Ethernet» вписаны DNS 10.8.0.1, 10.8.0.2, и они не отвечают. Верните автоматический DNS "
            "кнопкой — копия сохранится.");
  s.Adapters[0].DNSManual = {"10.8.0.1"};
  s.Net.AdapterDNS.pop_back();
  s.Net.DNS[0].System.clear();  // the resolver answered nothing: the same server is now critical
  EXPECT_EQ(findingOf(analyze(s), "dns.manual")->f.severity, "critical");

  // A hand-set address has no automatic DNS to go back to: only failing servers go, and only when one stays.
  Snapshot& fixed = s;
  // fixed is a second name for s, not a copy, so the edits made through it are still there in the
  // tunnel stage at the end.
  fixed.Adapters[0].DHCP = false;
  analysis none = analyze(fixed);
  ASSERT_TRUE(findingOf(none, "dns.manual"));
  EXPECT_FALSE(findingOf(none, "dns.manual")->f.fix) << "no DNS would be left";
  EXPECT_EQ(findingOf(none, "dns.manual")->f.detail,
            "У адаптера «Ethernet» адрес и DNS 10.8.0.1 вписаны вручную, и DNS не отвечает. Впишите в свойствах "
            "адаптера DNS 1.1.1.1 и 8.8.8.8.");
  fixed.Adapters[0].DNSManual = {"127.0.0.1", "77.88.8.8"};
  fixed.Net.AdapterDNS = {{.Server = "127.0.0.1", .Err = "соединение отклонено"}, {.Server = "77.88.8.8", .OK = true}};
  analysis one = analyze(fixed);
  const finding* loop = findingOf(one, "dns.manual");
  // Checks the finding before its fix, then stops the test if either is absent, because the lines
  // below read through both.
  ASSERT_TRUE(loop && loop->f.fix);
  EXPECT_EQ(loop->f.fix->title, "Убрать неработающий DNS из адаптера");
  EXPECT_EQ(loop->f.detail,
            "У адаптера «Ethernet» адрес вписан вручную, и из его DNS 127.0.0.1, 77.88.8.8 не отвечает 127.0.0.1. "
            "Уберите неработающий DNS кнопкой — останется 77.88.8.8, копия сохранится.");

  // Growing the vector may move its elements, and an analysis keeps pointers to adapters, so no
  // earlier result is read after this line.
  s.Adapters.push_back({.Index = 20, .Name = "Orvanta VPN", .IfType = 53, .Up = true, .IPv4 = {"10.66.0.2/32"}});
  // The route's IfIndex has to equal the new adapter's Index, 20. The tunnel counts as switched on
  // because it is up and also holds the default route.
  s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 20}};
  analysis own = analyze(s);
  // ok is an optional, so this asks whether it holds a value at all: the row must be unjudged, not
  // failed.
  EXPECT_FALSE(rowOf(own, "dns.adapter")->ok);
  EXPECT_EQ(rowOf(own, "dns.adapter")->detail, "не проверяли: включён Orvanta VPN");
  EXPECT_FALSE(findingOf(own, "dns.manual"));
}

// Every hand-set server is dead, so nothing resolves: the headline names that cause and its one-click fix.
TEST(DNSFindings, ADeadHandSetDNSLeadsWithItsFix) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  s.Adapters[0].DHCP = true;
  // The assignment runs from right to left, so both lists end up holding the same single server
  // and no automatic one is left beside it.
  s.Adapters[0].DNS = s.Adapters[0].DNSManual = {"10.9.9.9"};
  s.Net.AdapterDNS = {{.Adapter = "Ethernet", .Server = "10.9.9.9", .Err = "нет ответа"}};
  s.Net.DNS = {{.Domain = "ya.ru", .Control = true, .SystemErr = "нет ответа", .DoH = {"203.0.113.10"}}};
  analysis a = analyze(s);
  // Both findings are present at once. The general one is kept, but the checks below require the
  // specific cause to come first and to supply the summary.
  EXPECT_TRUE(findingOf(a, "dns.broken"));
  EXPECT_EQ(a.summary(), "В адаптере вписан неработающий DNS — верните автоматический кнопкой.");
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "dns.manual");
}

// Windows' own encrypted DNS: where it is on, and a policy that allows nothing else while the resolver is silent.
TEST(DNSFindings, EncryptedDNSOfWindows) {
  // ok serves twice: it is the expected state of the row, and its negation says whether the
  // dns.doh.required finding must exist.
  struct Case {
    collect::DoHState doh;
    bool resolverAnswers;
    std::string detail;
    bool ok;
  };
  // The counts 1, 11 and 21 check Russian number agreement: 21 takes the same form as 1, but 11
  // does not. Of the rest, a silent resolver alone passes and the strict policy alone passes. Only
  // the two together fail.
  const Case cases[] = {
      {{}, true, "не включён", true},
      {{.Interfaces = {"{A}"}}, false, "включён на 1 адаптере", true},
      {{.Interfaces = std::vector<std::string>(11, "{B}")}, true, "включён на 11 адаптерах", true},
      {{.Interfaces = std::vector<std::string>(21, "{C}")}, true, "включён на 21 адаптере", true},
      {{.Policy = 3}, true, "не включён; политика: только шифрованный", true},
      {{.Policy = 3, .Interfaces = {"{A}", "{B}"}},
       false,
       "включён на 2 адаптерах; политика: только шифрованный",
       false},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "windows";
    s.DoH = c.doh;
    s.Net.DNS = {{.Domain = "example.com", .Control = true, .DoH = {"203.0.113.5"}}};
    // Otherwise System stays empty with no error text, which is how a silent resolver looks in the
    // snapshot.
    if (c.resolverAnswers) s.Net.DNS[0].System = {"203.0.113.5"};
    analysis a = analyze(s);
    const ipc::Check* r = rowOf(a, "dns.doh");
    // A fatal assertion leaves the whole test, not just this turn of the loop, so the cases after
    // a missing row are not run.
    ASSERT_NE(r, nullptr) << c.detail;
    EXPECT_EQ(r->title, "Шифрованный DNS Windows");
    EXPECT_EQ(r->detail, c.detail);
    EXPECT_EQ(r->ok, c.ok) << c.detail;
    const finding* required = findingOf(a, "dns.doh.required");
    EXPECT_EQ(required != nullptr, !c.ok) << c.detail;
    if (required == nullptr) continue;
    EXPECT_EQ(required->f.severity, "warn");
    EXPECT_EQ(required->prio, 60);
    EXPECT_EQ(required->summary, "Windows разрешает только шифрованный DNS, а он не отвечает.");
    EXPECT_FALSE(required->f.fix);
  }

  // A failed section gives no row at all, not even a skipped one.
  Snapshot failed;
  failed.OS = "windows";
  // The state is filled in on purpose beside the error, to show that the recorded error alone
  // suppresses both the row and the finding.
  failed.DoH = collect::DoHState{.Policy = 3};
  failed.ensureErrors();
  failed.setErr("doh", base::Error("Доступ запрещён"));
  analysis a = analyze(failed);
  EXPECT_EQ(rowOf(a, "dns.doh"), nullptr);
  EXPECT_EQ(findingOf(a, "dns.doh.required"), nullptr);
}

}  // namespace
}  // namespace doctor::analyze
