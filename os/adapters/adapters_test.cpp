// Adapters and routes as the system lists them, and the choice of the default route's interface.
#include <gtest/gtest.h>

#include "os/adapters/adapters.hpp"

namespace adapters {
namespace {

TEST(Adapters, ListsLoopbackWithItsAddress) {
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  const Adapter* loopback = nullptr;
  for (const auto& a : *list) {
    if (a.type == kTypeLoopback) loopback = &a;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_NE(loopback->luid, 0u);
  EXPECT_FALSE(loopback->guid.empty());
  bool v4 = false;
  for (const auto& u : loopback->unicast) v4 |= !u.v6 && u.ip == "127.0.0.1" && u.prefix == 8;
  EXPECT_TRUE(v4);

  auto routes = Routes();
  ASSERT_TRUE(routes) << routes.error().Message();
  for (const auto& r : *routes) {
    EXPECT_FALSE(r.destination.empty());
    EXPECT_LE(r.prefix, r.v6 ? 128 : 32);
  }
}

TEST(Adapters, DefaultRouteInterfaceWeighsBothMetrics) {
  auto route = [](uint32_t index, uint32_t metric, uint8_t prefix = 0) {
    return Route{.destination = "0.0.0.0", .prefix = prefix, .nextHop = "10.0.0.1", .index = index, .metric = metric};
  };
  std::vector<Adapter> adapters = {{.index = 4, .ipv4Metric = 35}, {.index = 7, .ipv4Metric = 25}, {.index = 9}};
  struct Case {
    std::vector<Route> routes;
    std::optional<uint32_t> want;
  };
  Route loopback = route(9, 0);
  loopback.loopback = true;
  Route v6 = route(9, 0);
  v6.v6 = true;
  for (const auto& c : std::vector<Case>{
           {{route(4, 0), route(7, 0)}, 7},                      // the interface metric decides
           {{route(4, 0), route(7, 10)}, 4},                     // equal sums: the lower index
           {{route(4, 50), route(7, 10), route(9, 100, 8)}, 7},  // a route that is not a default
           {{route(12, 0), loopback, v6}, std::nullopt},         // unknown interface, loopback, IPv6
       }) {
    EXPECT_EQ(DefaultRouteInterface(c.routes, adapters), c.want);
  }
}

}  // namespace
}  // namespace adapters
