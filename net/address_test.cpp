// Strict address parsing and canonical text.
#include "net/address.hpp"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(IpAddress, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"0.0.0.0", "0.0.0.0"},
           {"255.255.255.255", "255.255.255.255"},
           {"::", "::"},
           {"::1", "::1"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
           {"2001:0db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
           {"1::", "1::"},
           {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
           {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
       }) {
    auto ip = IpAddress::Parse(in);
    // ASSERT leaves the test at once, so the dereference below doesn't run on a failed parse. The
    // streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(ip) << in << ": " << ip.error().Message();
    EXPECT_EQ(ip->ToString(), out) << in;
    EXPECT_EQ(IpAddress::Parse(ip->ToString()).value(), *ip) << in;
  }
}

// The eight-group cases mark the edge of "::". "1:2:3:4:5:6:7::8" already has eight groups and
// leaves "::" nothing to stand for, while the accepted "::1:2:3:4:5:6:7" has seven and leaves it
// exactly one.
TEST(IpAddress, RefusesLooseForms) {
  for (const char* in : {"",
                         "1.2.3",
                         "1.2.3.4.5",
                         "01.2.3.4",
                         "1.2.3.256",
                         "1.2.3.-4",
                         " 1.2.3.4",
                         "1.2.3.4 ",
                         "0x1.2.3.4",
                         "1..2.3",
                         ":::",
                         "1:2:3:4:5:6:7:8:9",
                         "1:2:3:4:5:6:7",
                         ":1::",
                         "1::2::3",
                         "12345::",
                         "1:2:3:4:5:6:7::8",
                         "1:2:3:4:5:6:1.2.3.4:1",
                         "[::1]",
                         "fe80::1%eth0",
                         "g::"}) {
    EXPECT_FALSE(IpAddress::Parse(in)) << "«" << in << "» was accepted";
  }
  EXPECT_TRUE(IpAddress::Parse("::1:2:3:4:5:6:7"));
  auto zoned = IpAddress::Parse("fe80::1%eth0", {.allowZone = true});
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->ToString(), "fe80::1%eth0");
  // Allowing zones doesn't allow an empty one: a bare "%" is still refused.
  EXPECT_FALSE(IpAddress::Parse("fe80::1%", {.allowZone = true}));
}

TEST(IpAddress, Classes) {
  EXPECT_TRUE(IpAddress::Parse("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("::2")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("169.254.1.1")->IsLinkLocal());
  // fe80::/10 fixes only the top ten bits: 0xfebf & 0xffc0 is 0xfe80, so febf is the last first
  // group inside the block.
  EXPECT_TRUE(IpAddress::Parse("febf::1")->IsLinkLocal());
  EXPECT_EQ(IpAddress::Parse("::ffff:10.0.0.1")->Unmap(), IpAddress::V4(10, 0, 0, 1));
  EXPECT_TRUE(IpAddress::Parse("::")->IsUnspecified());
}

TEST(Prefix, ParsesContainsAndRefusesHostBits) {
  auto p = Prefix::Parse("198.18.0.0/15");
  ASSERT_TRUE(p);
  // A /15 leaves the low bit of the second octet free: 19 & 254 is 18, inside the block, while 20
  // & 254 is 20, outside it.
  EXPECT_TRUE(p->Contains(*IpAddress::Parse("198.19.255.255")));
  EXPECT_FALSE(p->Contains(*IpAddress::Parse("198.20.0.0")));
  // Contains doesn't unmap: a mapped address counts as IPv6 even when its tail lies inside the
  // IPv4 block.
  EXPECT_FALSE(p->Contains(*IpAddress::Parse("::ffff:198.18.0.1")));
  EXPECT_EQ(Prefix::Parse("2001:db8::/32")->ToString(), "2001:db8::/32");
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(IpAddress::V4(8, 8, 8, 8)));
  for (const char* in : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0", "10.0.0.0/", "::/129"}) {
    EXPECT_FALSE(Prefix::Parse(in)) << in;
  }
}

TEST(HostPort, SplitsAndJoins) {
  auto hp = SplitHostPort("[2001:db8::1]:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 443);
  // Port 0 is a valid value, so success must be read from the Result and not from a nonzero port.
  EXPECT_EQ(SplitHostPort("example.test:0")->port, 0);
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("a.test", 80), "a.test:80");
  for (const char* in : {"a.test", "a.test:", "a.test:65536", "a.test:+80", "a.test:080", "::1:80", "[a.test]:80",
                         "[::1:80", ":80", "[::1]x:80"}) {
    EXPECT_FALSE(SplitHostPort(in)) << in;
  }
  EXPECT_EQ(Endpoint::Parse("[::1]:53")->ToString(), "[::1]:53");
}

}  // namespace
}  // namespace net
