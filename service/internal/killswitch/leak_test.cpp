// The kill switch's filters on the lab's filtering platform: what each kind of traffic meets in each state of a
// session, and that no moment is unprotected while one filter set replaces another. Runs where the platform is
// loaded (the Windows build under Wine); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lab/testing/scratch.hpp"
#include "lab/wine/wfp/wfp.hpp"
#include "os/files/files.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace killswitch {
namespace {

constexpr uint64_t kTunLUID = 0x0006000000000017;
constexpr uint64_t kPhysLUID = 0x0006000000000002;
constexpr uint32_t kFilterAddFailed = 0x80320025;  // the platform's "invalid weight", as good as any refusal

struct programs {
  labtest::Scratch dir{"orv-ks-"};
  std::string xray = dir / "xray.exe";
  std::string service = dir / "kvelo-svc.exe";
  std::string doctor = dir / "kvelo-doctor.exe";
  std::string other = dir / "browser.exe";
  std::string foreign = dir / "othervpn.exe";   // another firewall or VPN hard-permits it
  std::string dnsClient = dir / "svchost.exe";  // the DNS Client service, which sends the system's name look-ups
  programs() {
    for (const auto& p : {xray, service, doctor, other, foreign, dnsClient}) EXPECT_TRUE(files::WriteFile(p, "MZ"));
  }
};

// One kind of traffic, as a row of the table.
struct traffic {
  const char* what;
  labwfp::Packet packet;
};

std::vector<traffic> kinds(const programs& p) {
  using labwfp::Packet;
  return {
      {"other TCP 443", Packet{0, p.other, "203.0.113.10", 6, 50000, 443, kPhysLUID}},
      {"other UDP 443", Packet{0, p.other, "203.0.113.10", 17, 50000, 443, kPhysLUID}},
      {"other DNS UDP 53", Packet{0, p.other, "1.1.1.1", 17, 50001, 53, kPhysLUID}},
      {"other DNS TCP 853", Packet{0, p.other, "1.1.1.1", 6, 50002, 853, kPhysLUID}},
      {"other DNS to the LAN", Packet{0, p.other, "192.168.1.1", 17, 50003, 53, kPhysLUID}},
      {"other LAN TCP 445", Packet{0, p.other, "192.168.1.10", 6, 50004, 445, kPhysLUID}},
      {"other IPv6 TCP 443", Packet{1, p.other, "2001:db8:113::10", 6, 50005, 443, kPhysLUID}},
      {"other inbound TCP", Packet{2, p.other, "203.0.113.10", 6, 8080, 50006, kPhysLUID}},
      {"other loopback", Packet{0, p.other, "127.0.0.1", 6, 50007, 10808, 1}},
      {"core TCP 443", Packet{0, p.xray, "203.0.113.11", 6, 50008, 443, kPhysLUID}},
      {"core IPv6 TCP 443", Packet{1, p.xray, "2001:db8:113::11", 6, 50009, 443, kPhysLUID}},
      {"tunnel TCP 443", Packet{0, p.other, "203.0.113.10", 6, 50010, 443, kTunLUID}},
      {"tunnel DNS UDP 53", Packet{0, p.other, "1.1.1.1", 17, 50011, 53, kTunLUID}},
      {"tunnel IPv6", Packet{1, p.other, "2001:db8:113::10", 6, 50012, 443, kTunLUID}},
      {"DNS Client UDP 53", Packet{0, p.dnsClient, "1.1.1.1", 17, 50013, 53, kPhysLUID}},
      {"DNS Client to the LAN", Packet{0, p.dnsClient, "192.168.1.1", 17, 50014, 53, kPhysLUID}},
      {"DNS Client tunnel", Packet{0, p.dnsClient, "1.1.1.1", 17, 50015, 53, kTunLUID}},
      {"foreign permit TCP 443", Packet{0, p.foreign, "203.0.113.12", 6, 50016, 443, kPhysLUID}},
      {"foreign permit DNS", Packet{0, p.foreign, "1.1.1.1", 17, 50017, 53, kPhysLUID}},
      {"foreign permit IPv6", Packet{1, p.foreign, "2001:db8:113::12", 6, 50018, 443, kPhysLUID}},
  };
}

// A state of the service and the policy it wants then; the column's letters are the rows' expected verdicts
// (P permit, B block), in the order of `kinds`.
struct column {
  const char* state;
  Policy policy;
  const char* expect;
};

std::vector<column> columns(const programs& p) {
  auto tun = [&](bool killSwitch, bool dns, uint64_t luid) {
    return Policy{.Block = killSwitch,
                  .BlockOutsideDNS = dns,
                  .BlockIPv6 = true,
                  .XrayPath = p.xray,
                  .ServicePath = p.service,
                  .DoctorPath = p.doctor,
                  .TunLUID = luid};
  };
  Policy portal = tun(true, false, kTunLUID);
  portal.Portal = true;
  Policy proxy{.Block = true, .XrayPath = p.xray, .ServicePath = p.service, .DoctorPath = p.doctor};
  // One letter for each row, in their order: TCP UDP DNS DoT LAN-DNS LAN v6 in lo core core6 tun tunDNS tun6, then
  // the DNS Client service's look-ups outside, to the LAN and through the tunnel, then the hard-permitted program's
  // TCP, DNS and IPv6. Those last six meet what any other program's traffic of their kind meets.
  return {
      {"connecting", tun(true, true, 0), "BBBBBPBBPPPBBBBBBBBB"},
      {"connected", tun(true, true, kTunLUID), "BBBBBPBBPPPPPBBBPBBB"},
      {"reconnecting", tun(true, true, kTunLUID), "BBBBBPBBPPPPPBBBPBBB"},
      {"error, waiting", tun(true, true, kTunLUID), "BBBBBPBBPPPPPBBBPBBB"},
      {"portal open", portal, "PBPBPPBBPPPPPBPPPPPB"},
      {"stopped", Policy{}, "PPPPPPPPPPPPPPPPPPPP"},
      {"connected, switch off", tun(false, true, kTunLUID), "PPBBBPBPPPPPPBBBPPBB"},
      {"waiting, switch off", tun(false, false, kTunLUID), "PPPPPPBPPPPPPBPPPPPB"},
      {"proxy mode", proxy, "BBBBBPBBPPPBBBBBBBBB"},
  };
}

std::string verdicts(const std::vector<traffic>& rows) {
  std::string out;
  for (const auto& r : rows) {
    auto j = labwfp::Classify(r.packet);
    out += j.verdict == labwfp::Verdict::kPermit ? 'P' : j.verdict == labwfp::Verdict::kBlock ? 'B' : '?';
  }
  return out;
}

class LeakTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labwfp::Available()) GTEST_SKIP() << "no lab filtering platform here";
  }
  void TearDown() override {
    labwfp::Watch({});
    labwfp::FailAdd(0, 0);
  }
};

// Another firewall or VPN hard-permits a program from a sublayer evaluated before ours all along: the kill switch
// blocks it all the same.
TEST_F(LeakTable, WhatEachStateLetsThrough) {
  programs p;
  auto rows = kinds(p);
  auto cols = columns(p);
  auto foreign = labwfp::ForeignPermit::Add(p.foreign);
  ASSERT_TRUE(foreign) << foreign.error().Message();
  auto engine = NewEngine(kService);

  std::vector<std::string> seen;
  for (const auto& c : cols) {
    ASSERT_TRUE(engine->Apply(c.policy)) << c.state;
    seen.push_back(verdicts(rows));
    EXPECT_EQ(seen.back(), c.expect) << c.state;
  }

  std::string table = fmt::format("{:<22}", "");
  for (const auto& c : cols) table += fmt::format(" | {}", c.state);
  table += "\n";
  for (size_t r = 0; r < rows.size(); r++) {
    table += fmt::format("{:<22}", rows[r].what);
    for (size_t c = 0; c < cols.size(); c++) {
      const char* v = seen[c][r] == 'P' ? "pass" : seen[c][r] == 'B' ? "block" : "?";
      table += fmt::format(" | {:<{}}", v, std::string_view(cols[c].state).size());
    }
    table += "\n";
  }
  std::printf("%s", table.c_str());
  ASSERT_TRUE(engine->Close());
  foreign->reset();
  EXPECT_EQ(labwfp::FilterCount(), 0u);
}

// Every packet that both the old and the new policy block stays blocked after every single add and deletion.
TEST_F(LeakTable, NoMomentUnprotectedWhilePoliciesReplaceEachOther) {
  programs p;
  auto rows = kinds(p);
  auto cols = columns(p);
  auto engine = NewEngine(kService);
  auto byState = [&](std::string_view s) {
    return *std::find_if(cols.begin(), cols.end(), [&](const column& c) { return c.state == s; });
  };
  const char* road[] = {"connecting", "connected",  "portal open", "connected", "waiting, switch off",
                        "connected",  "proxy mode", "connected",   "stopped"};

  std::string guarded;  // 'B' where both ends of the current change block
  std::vector<std::string> leaks;
  labwfp::Watch([&] {
    std::string now = verdicts(rows);
    for (size_t i = 0; i < rows.size(); i++)
      if (guarded[i] == 'B' && now[i] != 'B') leaks.push_back(rows[i].what);
  });
  std::string before = verdicts(rows);
  for (const char* state : road) {
    const column& next = byState(state);
    guarded.clear();
    for (size_t i = 0; i < rows.size(); i++) guarded += before[i] == 'B' && next.expect[i] == 'B' ? 'B' : '-';
    ASSERT_TRUE(engine->Apply(next.policy)) << state;
    before = verdicts(rows);
    EXPECT_EQ(before, next.expect) << state;
  }
  EXPECT_TRUE(leaks.empty()) << fmt::format("{}", fmt::join(leaks, ", "));

  // A refused add halfway through a change leaves the old set in force, and nothing opens meanwhile.
  const column& connected = byState("connected");
  const column& portal = byState("portal open");
  ASSERT_TRUE(engine->Apply(connected.policy));
  guarded.clear();
  for (size_t i = 0; i < rows.size(); i++) guarded += connected.expect[i] == 'B' && portal.expect[i] == 'B' ? 'B' : '-';
  labwfp::FailAdd(12, kFilterAddFailed);
  auto failed = engine->Apply(portal.policy);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().SystemCode(), kFilterAddFailed);
  EXPECT_EQ(verdicts(rows), connected.expect);
  EXPECT_TRUE(leaks.empty()) << fmt::format("{}", fmt::join(leaks, ", "));
  EXPECT_EQ(labwfp::FilterCount(), 46u);
  ASSERT_TRUE(engine->Apply(portal.policy));
  EXPECT_EQ(verdicts(rows), portal.expect);
}

TEST_F(LeakTable, DecidingFiltersAreTheEngines) {
  programs p;
  auto engine = NewEngine(kService);
  ASSERT_TRUE(engine->Apply(columns(p)[1].policy));
  auto rows = kinds(p);
  EXPECT_EQ(labwfp::Classify(rows[0].packet).by, "Orvanta VPN: всё остальное");
  EXPECT_EQ(labwfp::Classify(rows[2].packet).by, "Orvanta VPN: DNS мимо туннеля (UDP 53)");
  EXPECT_EQ(labwfp::Classify(rows[9].packet).by, "Orvanta VPN: xray");
  EXPECT_EQ(labwfp::Classify(rows[12].packet).by, "Orvanta VPN: туннель");
}

// The two engines hold their sets side by side; each goes with its own session.
TEST_F(LeakTable, UpdateHoldIsIndependentAndEndsWithItsSession) {
  programs p;
  auto service = NewEngine(kService);
  auto hold = NewEngine(kUpdateHold);
  ASSERT_TRUE(service->Apply(Policy{.Block = true, .XrayPath = p.xray, .ServicePath = p.service}));
  uint32_t serviceFilters = labwfp::FilterCount();
  ASSERT_TRUE(hold->Apply(Policy{.Block = true, .XrayPath = p.xray, .ServicePath = p.service}));
  EXPECT_EQ(labwfp::FilterCount(), 2 * serviceFilters);
  ASSERT_TRUE(service->Apply(Policy{}));
  EXPECT_EQ(labwfp::FilterCount(), serviceFilters);
  EXPECT_EQ(labwfp::Classify(kinds(p)[0].packet).by, "Orvanta VPN (обновление): всё остальное");
  hold.reset();  // the engine's end closes its session
  EXPECT_EQ(labwfp::FilterCount(), 0u);
}

TEST_F(LeakTable, MissingProgramRefusesThePolicyAndKeepsTheOldOne) {
  programs p;
  auto engine = NewEngine(kService);
  Policy old{.Block = true, .XrayPath = p.xray};
  ASSERT_TRUE(engine->Apply(old));
  uint32_t count = labwfp::FilterCount();
  auto r = engine->Apply(Policy{.Block = true, .XrayPath = p.dir / "gone.exe"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("WFP: AppID xray: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(r.error().SystemCode(), 2u);
  EXPECT_EQ(labwfp::FilterCount(), count);
}

}  // namespace
}  // namespace killswitch
