// The core's traffic counters: the statistics API added to a configuration before the core starts on it, and one
// small gRPC call over cleartext HTTP/2 that reads and sums the counters of a running core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/internal/xray/api.hpp"

namespace xray {

struct Injected {
  std::string config;             // compact JSON
  std::vector<std::string> skip;  // inbound tags whose traffic is not the user's (game bridge, probes, health port)
};

// The API on the endpoint (with the routing and handler services when it is live), the counters switched on, and
// any API or metrics section of the template dropped.
base::Result<Injected> InjectAPI(std::string_view config, const APIEndpoint& endpoint, int skipPort);
// The same on the loopback port, statistics only.
base::Result<Injected> InjectMetrics(std::string_view config, int statsPort, int skipPort);

struct Traffic {
  int64_t rx = 0;  // towards the user's programs (downlink)
  int64_t tx = 0;  // from them (uplink)
};
// The sums over the inbounds, less the skipped ones. At most 2 s, never longer than ctx.
base::Result<Traffic> ReadStats(const base::Context& ctx, const std::string& statsAddr,
                                std::span<const std::string> skip);

struct Stat {
  std::string Name;
  int64_t Value = 0;
};
// The counters of a QueryStats answer, in answer order.
base::Result<std::vector<Stat>> ParseQueryStatsResponse(std::string_view message);
Traffic SumInbound(std::span<const Stat> stats, std::span<const std::string> skip);

}  // namespace xray
