// The resolver against the lab's DNS and hosts, and with substitute resolvers where the order of asking matters.
#include "service/internal/dnsx/dnsx.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "lab/control/control.hpp"

namespace dnsx {
namespace {

using namespace std::chrono_literals;
using base::Context;
using net::IpAddress;

// The parse result is used unchecked, so pass valid addresses only.
IpAddress ip(const char* text) { return *IpAddress::Parse(text); }

// The answer is copied into the function, but the counter is held by pointer and must outlive the
// resolver that uses it.
Lookuper answering(const std::vector<IpAddress>& answer, std::atomic<int>* calls = nullptr) {
  return [answer, calls](const Context&, std::string_view) -> base::Result<std::vector<IpAddress>> {
    if (calls) ++*calls;
    return answer;
  };
}

Lookuper failing(const std::string& why, std::atomic<int>* calls = nullptr) {
  return [why, calls](const Context&, std::string_view) -> base::Result<std::vector<IpAddress>> {
    if (calls) ++*calls;
    // The not-found kind matches what lookup4 reports for an empty answer, so the joined error can
    // be tested by kind as well as by text.
    return base::Fail(why, base::errc::kNotFound);
  };
}

TEST(Dnsx, LiteralsNeedNoLookupAndIPv6IsRefused) {
  std::atomic<int> calls = 0;
  // Both resolvers share one counter, so the zero checked at the end covers the primary and the
  // fallback at once.
  Resolver r({.primary = answering({}, &calls), .fallback = answering({}, &calls)});
  auto v4 = r.LookupIPv4(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(*v4, std::vector{ip("127.0.0.1")});
  auto v6 = r.LookupIPv4(Context::Background(), "::1");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "dnsx: ::1 — не IPv4");
  EXPECT_EQ(calls, 0);
}

TEST(Dnsx, AnswersKeepEachIPv4OnceAndNoIPv4IsNotFound) {
  // Four answers shrink to two: the mapped address equals the first once unmapped, and the IPv6
  // one is dropped.
  Resolver r({.primary = answering({ip("192.0.2.1"), ip("::ffff:192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2")})});
  auto found = r.LookupIPv4(Context::Background(), "a.example");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (std::vector{ip("192.0.2.1"), ip("192.0.2.2")}));

  Resolver none({.primary = answering({ip("2001:db8::1")}), .fallback = failing("запасной не нашёл")});
  auto lost = none.LookupIPv4(Context::Background(), "v6.example");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(base::errc::kNotFound));
  // The primary's failure comes first and the fallback's follows after a line break, as joined
  // puts them together.
  EXPECT_EQ(lost.error().Message(), "lookup v6.example: нет IPv4-адресов\nзапасной не нашёл");
}

TEST(Dnsx, FallbackOnlyAfterThePrimaryFailsAndNotOnceTheCallerGaveUp) {
  std::atomic<int> fallbacks = 0;
  Resolver r({.primary = failing("нет"), .fallback = answering({ip("192.0.2.9")}, &fallbacks)});
  auto found = r.LookupIPv4(Context::Background(), "b.example");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, std::vector{ip("192.0.2.9")});

  auto ctx = Context::Background().WithCancel();
  // The context is cancelled before the look-up. The substitute primary ignores that and fails as
  // usual, so it is the check before the fallback that ends the call.
  ctx.Cancel();
  EXPECT_FALSE(r.LookupIPv4(ctx, "b.example"));
  // The one call comes from the first look-up; a count of 2 would mean that the cancelled one had
  // gone on to the fallback.
  EXPECT_EQ(fallbacks, 1);
}

TEST(Dnsx, DialRefusesBadPortsBeforeAnyLookup) {
  std::atomic<int> calls = 0;
  Resolver r({.primary = answering({ip("192.0.2.1")}, &calls)});
  // Each address fails in its own way: below the range, above it, no colon at all, and a port that
  // isn't a number.
  for (const char* address : {"host.example:0", "host.example:65536", "host.example", "host.example:http"}) {
    auto conn = r.DialContext(Context::Background(), "tcp", address);
    ASSERT_FALSE(conn) << address;
    EXPECT_EQ(conn.error().Message(), std::string("dnsx: неверный порт в \"") + address + "\"");
  }
  EXPECT_EQ(calls, 0);
}

class LabDnsx : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test's body from running, so these tests need no check of
    // their own.
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    // The reset clears what an earlier test scripted, such as the DNS answers set further down.
    ASSERT_TRUE(labctl::Reset());
  }
};

TEST_F(LabDnsx, SystemServersGiveOnlyIPv4) {
  Resolver r;
  auto found = r.LookupIPv4(Context::Background().WithTimeout(10s), "api.orvanta.test");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, std::vector{ip("203.0.113.11")});
  // A deadline this close takes the short exchanges, which answer the same.
  auto quick = r.LookupIPv4(Context::Background().WithTimeout(2s), "panel.orvanta.test");
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_EQ(*quick, std::vector{ip("203.0.113.12")});
}

TEST_F(LabDnsx, IPv6OnlyServersAreSkippedThenAskedPlainly) {
  std::atomic<int> fallbacks = 0;
  // An IPv4-mapped server counts as IPv4.
  Resolver mapped({.fallback = failing("-", &fallbacks), .servers = {"[::ffff:1.1.1.1]:53"}});
  auto found = mapped.LookupIPv4(Context::Background().WithTimeout(10s), "pair.orvanta.test");
  ASSERT_TRUE(found) << found.error().Message();
  // The untouched counter shows that the stub itself got the answer; without unmapping, the server
  // would have been refused as an IPv6 one.
  EXPECT_EQ(fallbacks, 0);

  // An IPv6 server is skipped, asked plainly (unreachable here) and the fallback answers.
  Resolver v6({.fallback = answering({ip("192.0.2.7")}, &fallbacks), .servers = {"[2001:db8:77::53]:53"}});
  // The generous deadline matters: if it ran out during the plain try, the look-up would end
  // before reaching the fallback.
  auto last = v6.LookupIPv4(Context::Background().WithTimeout(20s), "pair.orvanta.test");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(*last, std::vector{ip("192.0.2.7")});
  EXPECT_EQ(fallbacks, 1);
}

TEST_F(LabDnsx, NameWithOnlyIPv6FailsInBothResolvers) {
  // The empty A answer makes the name exist without an IPv4 address, which differs from a name
  // that is unknown.
  ASSERT_TRUE(
      labctl::DnsScript(json::Object{{"name", "v6only.orvanta.test"}, {"type", "A"}, {"answers", json::Array{}}}));
  ASSERT_TRUE(labctl::DnsScript(
      json::Object{{"name", "v6only.orvanta.test"}, {"type", "AAAA"}, {"answers", json::Array{"2001:db8:113::10"}}}));
  Resolver r;
  auto lost = r.LookupIPv4(Context::Background().WithTimeout(20s), "v6only.orvanta.test");
  ASSERT_FALSE(lost);
  // Only joined adds the line break, so finding one shows that the system's resolver was asked as
  // well and failed too.
  EXPECT_NE(lost.error().Message().find('\n'), std::string::npos) << lost.error().Message();
}

TEST_F(LabDnsx, DialTriesTheNextAddressAfterARefusal) {
  // 198.51.100.7 is outside the lab, where every connect is refused at once.
  Resolver r({.primary = answering({ip("198.51.100.7"), ip("203.0.113.45")})});
  auto conn = r.DialContext(Context::Background().WithTimeout(20s), "tcp", "plain.orvanta.test:80");
  ASSERT_TRUE(conn) << conn.error().Message();
}

}  // namespace
}  // namespace dnsx
