// The traffic counters and the statistics call that reads them: gRPC over cleartext HTTP/2, framed as the core
// frames it (SETTINGS, its ACK, WINDOW_UPDATE and PING first; Huffman-coded, indexed header blocks).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/stream.hpp"

namespace xray {

inline constexpr std::string_view kQueryStatsPath = "/xray.app.stats.command.StatsService/QueryStats";

class Counters {
 public:
  // Makes a counter at zero; counters exist from the start, so a query lists them before any traffic.
  std::atomic<int64_t>* Make(const std::string& name);
  // The counter of this name, or null.
  std::atomic<int64_t>* Find(const std::string& name);
  // Every counter whose name contains `pattern`, reset to zero when asked.
  std::vector<std::pair<std::string, int64_t>> Query(const std::string& pattern, bool reset);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> counters_;
};

// The answer's message: repeated field 1 {1 name, 2 value}, in no fixed order, the value left out at zero.
std::string EncodeStats(std::vector<std::pair<std::string, int64_t>> stats);

// Serves one connection until the peer leaves or the context ends. Without `statsService` the statistics call is an
// unknown method (status 12); `counters` may be null: the configuration has no statistics, and every query is
// answered with an empty message.
void ServeApi(const base::Context& ctx, base::Stream& stream, bool statsService, Counters* counters);

}  // namespace xray
