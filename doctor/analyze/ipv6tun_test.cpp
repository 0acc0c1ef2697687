// The row and the findings of the IPv6 probe through the own tunnel.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"
#include "doctor/analyze/uplink_test.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;
using lookup::findingsOf;
using lookup::rowOf;

// Runs the whole analysis for each probe result, so it also covers the row's place in the
// "adapter" group and not just the texts.
TEST(IPv6TunFindings, EachOutcomeItsRowAndFinding) {
  struct Case {
    collect::IPv6Probe probe;
    std::optional<bool> ok;
    std::string detail;
    std::string finding;  // empty: none
    std::string title;
  };
  // The limits matter here. A refusal at exactly 1000 ms still counts as quick, so it gives a good
  // row and no finding, while 1234 ms gives both a bad row and a finding. The timeout case
  // measures 3001 ms but expects "3,0 с", because the text prints the probe's fixed limit and not
  // the measured time.
  const Case cases[] = {
      {{.Result = "direct", .Ms = 40}, false, "соединение по IPv6 ушло мимо VPN", "ipv6.leak", "IPv6 идёт мимо VPN"},
      {{.Result = "refused", .Ms = 340}, true, "отказ за 340 мс: программы сразу идут по IPv4", "", ""},
      {{.Result = "refused", .Ms = 1000}, true, "отказ за 1,0 с: программы сразу идут по IPv4", "", ""},
      {{.Result = "refused", .Ms = 1234, .Err = "закрыто фильтром"},
       false,
       "отказ за 1,2 с: программы сразу идут по IPv4 (закрыто фильтром)",
       "ipv6.tun.slow",
       "Отказ по IPv6 приходит не сразу"},
      {{.Result = "timeout", .Ms = 3001},
       false,
       "соединение по IPv6 не получило ни ответа, ни отказа за 3,0 с",
       "ipv6.tun.slow",
       "Соединения по IPv6 ждут ответа"},
      {{.Result = "accepted", .Ms = 12},
       false,
       "соединение по IPv6 сначала устанавливается, потом обрывается",
       "ipv6.tun.cut",
       "Соединения по IPv6 обрываются"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    uplink(s);
    s.Net.IPv6 = c.probe;
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "adapter.ipv6.tun");
    ASSERT_NE(row, nullptr) << c.detail;
    EXPECT_EQ(row->group, "adapter");
    EXPECT_EQ(row->title, "IPv6 сразу получает отказ");
    EXPECT_EQ(row->ok, c.ok) << c.detail;
    EXPECT_EQ(row->detail, c.detail);
    // All three ids are checked each time, so an outcome that raised a second finding beside its
    // own would fail. With an empty expected id none of them may be present.
    for (std::string_view id : {"ipv6.leak", "ipv6.tun.slow", "ipv6.tun.cut"})
      EXPECT_EQ(a.has(id), id == c.finding) << c.detail << " " << id;
    if (c.finding.empty()) continue;
    const finding* x = findingOf(a, c.finding);
    EXPECT_EQ(x->f.title, c.title);
    // None of these findings offers a repair button; their texts only advise.
    EXPECT_FALSE(x->f.fix);
  }
  // The table compares titles only, so the slow refusal is run once more for its severity, the
  // time inside its text and its empty summary.
  Snapshot s;
  uplink(s);
  s.Net.IPv6 = collect::IPv6Probe{.Result = "refused", .Ms = 1234};
  analysis a = analyze(s);
  const finding* slow = findingOf(a, "ipv6.tun.slow");
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(slow->f.severity, "info");
  EXPECT_NE(slow->f.detail.find("только через 1,2 с."), std::string::npos);
  EXPECT_TRUE(slow->summary.empty());
}

// The own tunnel carries IPv4 only, the uplink has a global IPv6 address: the route table already shows the leak,
// and the probe's "direct" measures it through our own tunnel. The measured, critical finding is the one told, and
// no warning that says IPv6 is closed in Orvanta VPN beside it.
TEST(IPv6TunFindings, ALeakIsReportedOnce) {
  Snapshot s;
  uplink(s);
  s.Adapters[0].IPv6 = {"2a02:6b8::10/64"};
  // Index 9 ties this adapter to the route below. It has an IPv4 address and no IPv6 one.
  s.Adapters.push_back({.Index = 9, .Name = "Orvanta VPN", .IfType = 53, .Up = true, .IPv4 = {"172.19.0.1/30"}});
  // A /1 route is more specific than a default route, so IPv4 to the lower half of the addresses
  // enters the tunnel, while the IPv6 default route after it leaves through interface 4.
  s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 9});
  s.Routes.push_back({.Dest = "::/0", .NextHop = "fe80::1%4", .IfIndex = 4});
  s.Net.IPv6 = collect::IPv6Probe{.Result = "direct", .Ms = 30};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "adapter.ipv6.tun")->ok, false);
  // ipv6Tun drops findings of this id before it adds its own. Without that step the route table's
  // warning would stand beside the measured one and the count would be 2.
  ASSERT_EQ(findingsOf(a, "ipv6.leak").size(), 1u);
  EXPECT_EQ(findingOf(a, "ipv6.leak")->f.severity, "critical");
  EXPECT_EQ(findingOf(a, "ipv6.leak")->f.detail.find("В Orvanta VPN IPv6 закрыт"), std::string::npos);
  ASSERT_FALSE(a.findings.empty());
  // The leak must also come first in the sorted findings, since the summary checked next is its
  // sentence.
  EXPECT_EQ(a.findings.front().f.id, "ipv6.leak");
  EXPECT_EQ(a.summary(), "IPv6 идёт мимо VPN — сайты видят ваш настоящий адрес.");

  // The probe result is still in the snapshot, but ipv6Tun returns before it makes a row when only
  // games go through the VPN.
  s.GamesOnly = true;
  EXPECT_EQ(rowOf(analyze(s), "adapter.ipv6.tun"), nullptr);
}

// Seconds are cut to one decimal and not rounded: 1299 gives 1299 / 1000 = 1 and 299 / 100 = 2, so
// "1,2 с", and the 50 ms left over in 12050 become ",0". The unit changes at exactly 1000.
TEST(IPv6TunFindings, Durations) {
  EXPECT_EQ(msText(0), "0 мс");
  EXPECT_EQ(msText(999), "999 мс");
  EXPECT_EQ(msText(1000), "1,0 с");
  EXPECT_EQ(msText(1299), "1,2 с");
  EXPECT_EQ(msText(12050), "12,0 с");
}

}  // namespace
}  // namespace doctor::analyze
