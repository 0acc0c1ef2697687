// The choice of the default route's interface, over plain records.
#include "os/adapters/adapters.hpp"

namespace adapters {

std::optional<uint32_t> DefaultRouteInterface(const std::vector<Route>& routes, const std::vector<Adapter>& adapters) {
  std::optional<uint32_t> best;
  uint64_t bestSum = 0;
  for (const auto& r : routes) {
    if (r.v6 || r.prefix != 0 || r.loopback) continue;
    const Adapter* a = nullptr;
    for (const auto& candidate : adapters) {
      // The search runs on after a match: if two records share an index, the last one counts.
      if (candidate.index == r.index) a = &candidate;
    }
    if (a == nullptr) continue;
    // Added in 64 bits: in 32, 4294967295 + 25 would wrap to 24 and beat a route whose sum is 50.
    uint64_t sum = uint64_t{r.metric} + a->ipv4Metric;
    if (!best || sum < bestSum || (sum == bestSum && r.index < *best)) {
      best = r.index;
      bestSum = sum;
    }
  }
  return best;
}

}  // namespace adapters
