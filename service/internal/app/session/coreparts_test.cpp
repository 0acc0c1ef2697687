// What the tunnel probe visits at each depth that the sessions ask for.
#include "service/internal/app/session/coreparts.hpp"

#include <gtest/gtest.h>

#include "core/health/public.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Runs ProbeTests over a table of the four defined depths and one value on either side of them, 4
// and -1, which must match depth 0.
TEST(ProbeTests, EachDepthVisitsItsSitesAndAnyOtherActsAsTheFirst) {
  using Sites = std::optional<std::vector<std::string>>;
  // std::nullopt and an empty vector compare unequal, so the table tells "default sites" from "no
  // sites".
  const struct {
    ProbeDepth depth;
    Sites sites;
    bool once;
  } cases[] = {
      {0, std::nullopt, false},
      {1, std::vector<std::string>{}, false},
      {2, std::vector<std::string>{std::string(health::kSites[1])}, false},
      {3, std::vector<std::string>{}, true},
      {4, std::nullopt, false},
      {-1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    health::Tests tests = ProbeTests(7s, c.depth);
    EXPECT_EQ(tests.Sites, c.sites) << "depth " << c.depth;
    EXPECT_EQ(tests.Once, c.once) << "depth " << c.depth;
    EXPECT_EQ(tests.Timeout, base::Duration(7s)) << "depth " << c.depth;
    // No depth may set a probe address; it stays empty throughout.
    EXPECT_TRUE(tests.ProbeURL.empty()) << "depth " << c.depth;
  }
}

}  // namespace
}  // namespace app
