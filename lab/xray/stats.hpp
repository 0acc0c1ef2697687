// The core's API: gRPC over cleartext HTTP/2, framed as the core frames it (SETTINGS, its ACK, WINDOW_UPDATE and PING
// first; Huffman-coded, indexed header blocks), with the traffic counters and the statistics call that reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// The statistics call: the request's message in, the answer's out. `counters` may be null: the configuration has no
// statistics, and every query is answered with an empty message.
base::Result<std::string> QueryStats(Counters* counters, std::string_view request);

// The API's methods by path: a request's message in, the answer's message out; an error is status 2 (Unknown) with
// the error's text. A path not listed is status 12 (Unimplemented).
using ApiMethods =
    std::map<std::string, std::function<base::Result<std::string>(std::string_view request)>, std::less<>>;

// Serves one connection until the peer leaves or the context ends.
void ServeApi(const base::Context& ctx, base::Stream& stream, const ApiMethods& methods);

}  // namespace xray
