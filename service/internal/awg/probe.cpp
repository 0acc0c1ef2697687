// Delay and loss estimates, the probe query, and the device's counters.
#include "service/internal/awg/probe.hpp"

#include <algorithm>
#include <chrono>

namespace awg {

void rttStat::add(base::Duration d) {
  using std::chrono::nanoseconds;
  int64_t sample = std::chrono::duration_cast<nanoseconds>(d).count();
  int64_t s = std::chrono::duration_cast<nanoseconds>(srtt).count();
  int64_t v = std::chrono::duration_cast<nanoseconds>(rttvar).count();
  if (n == 0) {
    s = sample;
    v = sample / 2;
  } else {
    int64_t k = std::min(n + 1, 32);
    int64_t deviation = s > sample ? s - sample : sample - s;
    v += (deviation - v) / k;  // with the old smoothed delay
    s += (sample - s) / k;
  }
  srtt = std::chrono::duration_cast<base::Duration>(nanoseconds(s));
  rttvar = std::chrono::duration_cast<base::Duration>(nanoseconds(v));
  ++n;
}

std::array<uint8_t, kProbeSize> probeQuery(uint16_t id) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x01,
          0x00,  // recursion desired
          0x00,
          0x01,  // one question
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,  // the root
          0x00,
          0x02,  // NS
          0x00,
          0x01};  // IN
}

bool isProbeAnswer(std::span<const uint8_t> datagram, uint16_t id) {
  if (datagram.size() < 12 || (datagram[2] & 0x80) == 0) return false;
  return ((datagram[0] << 8) | datagram[1]) == id;
}

BurstResult burstMedian(std::vector<base::Duration> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], static_cast<int>(samples.size())};
}

namespace {

// A counter's value: 1 to 19 decimal digits, else 0.
uint64_t counter(std::string_view value) {
  if (value.empty() || value.size() > 19) return 0;
  uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

}  // namespace

tunnelStats parseStats(std::string_view state) {
  uint64_t sec = 0, nsec = 0;
  tunnelStats out;
  while (!state.empty()) {
    size_t end = state.find('\n');
    std::string_view line = state.substr(0, end);
    state = end == std::string_view::npos ? std::string_view{} : state.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "last_handshake_time_sec")
      sec = counter(value);
    else if (key == "last_handshake_time_nsec")
      nsec = counter(value);
    else if (key == "rx_bytes")
      out.Rx = counter(value);
    else if (key == "tx_bytes")
      out.Tx = counter(value);
  }
  if (sec > 0 || nsec > 0) {
    out.Hs = static_cast<int64_t>(sec * 1'000'000'000 + nsec);
    out.LastHandshake =
        base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(out.Hs)));
  }
  return out;
}

}  // namespace awg
