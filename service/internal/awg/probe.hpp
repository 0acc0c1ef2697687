// What a tunnel measures of its server: a smoothed delay and loss from single DNS probes, the median of a burst,
// and the counters read back from the device's state text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace awg {

// Delay and loss of one tunnel. The delay is a running mean of the first 32 samples, then an average weighing each
// new one 1/32: steadier than TCP's estimator, which suits choosing between servers.
struct rttStat {
  base::Duration srtt{};
  base::Duration rttvar{};
  int n = 0;
  double loss = 0;  // smoothed share of unanswered probes, 0 to 1

  void add(base::Duration d);
  void lost() { loss += (1 - loss) / 64; }
  void answered() { loss -= loss / 64; }
};

// The probe: a query for the root's name servers, 17 bytes.
inline constexpr size_t kProbeSize = 17;
std::array<uint8_t, kProbeSize> probeQuery(uint16_t id);
// Whether a datagram answers the query with this identifier.
bool isProbeAnswer(std::span<const uint8_t> datagram, uint16_t id);
// The identifier of the i-th query of a burst.
inline uint16_t burstID(int i) { return static_cast<uint16_t>(0xB000 + i); }

// The median of a burst's samples (the upper middle one for an even count), and their count; (0, 0) for none.
struct BurstResult {
  base::Duration median{};
  int answers = 0;
};
BurstResult burstMedian(std::vector<base::Duration> samples);

struct tunnelStats {
  int64_t Hs = 0;                  // last handshake, nanoseconds since the Unix epoch; 0 when none
  base::WallTime LastHandshake{};  // the same instant; zero when none
  uint64_t Rx = 0, Tx = 0;         // bytes received from and sent to the server
};

// Reads the counters out of the device's state text; other keys, the private key among them, are passed over.
tunnelStats parseStats(std::string_view state);

}  // namespace awg
