// The package's patterns and ranges: what each accepts and refuses.
#include "doctor/collect/tables.hpp"

#include <gtest/gtest.h>

namespace doctor::collect {
namespace {

// Checks the patterns against accepted texts and near misses, and the range and repair lookups at
// their edges. The first test runs a table of pattern, text and expected result through Search,
// then checks a captured group. The second parses addresses and asks whether given ranges hold
// them. Both read the shared tables and change nothing.
TEST(Tables, PatternsAcceptAndRefuse) {
  const Patterns& p = patterns();
  // One character past the 128 that serviceName allows.
  const std::string tooLong(129, 'a');
  struct Row {
    const regex::Pattern& pattern;
    std::string_view text;
    bool match;
  };
  // The refused fix IDs fail on seven date digits, on upper-case hex and on a start that is not a
  // letter.
  const Row rows[] = {
      {p.installDir, R"(c:\program files\orvanta vpn\x.exe)", true},
      {p.installDir, R"(c:\program files (x86)\orvantavpn\x.exe)", true},
      {p.installDir, R"(d:\program files\orvanta vpn\x.exe)", true},
      {p.installDir, R"(c:\users\x\orvanta vpn\x.exe)", false},
      {p.fixID, "proxy.clear-20260101T120000-ab12", true},
      {p.fixID, "proxy.clear-2026010T120000-ab12", false},
      {p.fixID, "proxy.clear-20260101T120000-AB12", false},
      {p.fixID, "../x-20260101T120000-ab12", false},
      {p.hive, ".DEFAULT", true},
      {p.hive, "S-1-5-18", true},
      {p.hive, "S-1-5-19", false},
      {p.userSID, "S-1-5-21-1-2-3", true},
      {p.userSID, "S-1-5-21-1-2", false},
      {p.userSID, "S-1-5-21-1-2-12345678901", false},
      {p.serviceName, "", false},
      {p.serviceName, tooLong, false},
      {p.serviceName, "WireGuardTunnel$wg0", true},
      {p.serviceName, "a\\b", false},
      {p.serviceName, "a:b", false},
      {p.proxyTag, "proxy", true},
      {p.proxyTag, "proxy-12", true},
      {p.proxyTag, "proxy-", false},
      {p.proxyTag, "proxyx", false},
      {p.guid, "{0A1B2C3D-0000-1111-2222-333344445555}", true},
      {p.guid, "0A1B2C3D-0000-1111-2222-333344445555", false},
  };
  for (const Row& r : rows) EXPECT_EQ(r.pattern.Search(r.text), r.match) << r.text;

  auto hop = p.traceHop.Find("   7  12 ms  10.0.0.1");
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->Group(1), "7");
  // At most two digits match and whitespace must follow, so 123 fails at the 3; the anchor rules
  // out a later start.
  EXPECT_FALSE(p.traceHop.Find("123 foo"));
}

TEST(Tables, RangesAndRepairSets) {
  // The parse result is dereferenced unchecked, so pass only valid address literals.
  auto ip = [](const char* s) { return *net::IpAddress::Parse(s); };
  EXPECT_TRUE(inRange(ip("198.19.255.1"), Range::kFakeIP));
  EXPECT_FALSE(inRange(ip("198.20.0.1"), Range::kFakeIP));
  EXPECT_TRUE(inRange(ip("26.1.2.3"), Range::kVpnLike));
  EXPECT_FALSE(inRange(ip("26.1.2.3"), Range::kPrivate));
  EXPECT_TRUE(inRange(ip("127.0.0.1"), Range::kNonPublic));
  EXPECT_FALSE(inRange(ip("fd00::1"), Range::kVpnLike));
  EXPECT_TRUE(ByRequest("time.sync"));
  EXPECT_FALSE(ByRequest("proxy.clear"));
}

}  // namespace
}  // namespace doctor::collect
