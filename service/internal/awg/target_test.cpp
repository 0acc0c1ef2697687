// Which destinations the games channel carries, and what of them is ever printed.
#include "service/internal/awg/target.hpp"

#include <gtest/gtest.h>

namespace awg {
namespace {

// Checks both halves of the destination rule: how text becomes an address or a name, and which of
// the results are carried. The second test runs a table through targetFrom and checkTarget
// together, so a row shows what a caller starting from raw text would get.
TEST(Target, ReadsAddressesAndNames) {
  auto mapped = targetFrom("::ffff:10.0.0.1", 53);
  ASSERT_TRUE(mapped.Addr);
  EXPECT_EQ(mapped.Addr->ToString(), "10.0.0.1");
  EXPECT_EQ(mapped.hostPort(), "10.0.0.1:53");
  auto name = targetFrom("play.example.", 443);
  EXPECT_FALSE(name.Addr);
  EXPECT_EQ(name.Host, "play.example.");  // the trailing dot stays
  EXPECT_EQ(name.hostPort(), "play.example.:443");
  // The colon does not make this an address, so it stays a name, and joining puts brackets round
  // it to keep the port apart.
  EXPECT_EQ(targetFrom("a:b", 1).hostPort(), "[a:b]:1");

  // Neither form of the text carries the destination.
  EXPECT_EQ(name.String(), "…:443");
  EXPECT_EQ(fmt::format("{}", mapped), "…:53");
}

TEST(Target, CarriesOnlyUsableDestinations) {
  struct Case {
    std::string address;
    uint16_t port;
    const base::Error* want;  // null: carried
  };
  // 249 letters and the four characters of ".com" make 253, the longest name allowed; the rows
  // below add a dot, which passes, and a letter, which does not.
  const std::string long253 = std::string(249, 'a') + ".com";
  const Case cases[] = {
      {"192.168.1.10", 80, nullptr},
      {"::ffff:10.0.0.1", 80, nullptr},
      {"play.example.", 80, nullptr},
      {"under_score-1.example", 80, nullptr},
      {long253 + ".", 80, nullptr},
      {long253 + "a", 80, &errBadTarget()},
      {"192.168.1.10", 0, &errBadTarget()},
      {"2001:db8::1", 0, &errBadTarget()},  // the port is looked at first
      {"2001:db8::1", 80, &errIPv6Target()},
      {"127.0.0.1", 80, &errBadTarget()},
      {"127.8.0.1", 80, &errBadTarget()},
      {"0.0.0.0", 80, &errBadTarget()},
      {"224.0.0.1", 80, &errBadTarget()},
      {"239.255.255.255", 80, &errBadTarget()},
      {"169.254.1.1", 80, &errBadTarget()},
      {"255.255.255.255", 80, &errBadTarget()},
      {".example", 80, &errBadTarget()},
      {"a..example", 80, &errBadTarget()},
      {"a example", 80, &errBadTarget()},
      {"пример.рф", 80, &errBadTarget()},
      {".", 80, &errBadTarget()},
      {"", 80, &errBadTarget()},
  };
  for (const auto& c : cases) {
    auto got = checkTarget(targetFrom(c.address, c.port));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.address;
    } else {
      // Leaves the test when nothing was refused, since the next line reads through got.
      ASSERT_TRUE(got) << c.address;
      EXPECT_EQ(got->Message(), c.want->Message()) << c.address;
    }
  }
}

}  // namespace
}  // namespace awg
