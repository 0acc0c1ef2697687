// How the games channel reports itself: the bridge's status with one entry per games server, its texts for the log
// and for diagnostic reports, and the bridge's address, whose login no text shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "net/address.hpp"

namespace awg {

struct ServerStatus {
  std::string ID;
  std::string Label;
  std::string Name;  // as the bridge's log lines name it: its label, or its place in the configuration
  bool Up = false;
  bool Selected = false;  // the selected server, and up
  bool Draining = false;  // left the configuration; its tunnel still carries flows
  base::WallTime LastHandshake{};
  base::Duration RTT{};
  base::Duration Jitter{};
  int Samples = 0;
  double Loss = 0;
  base::Duration Penalty{};
  uint64_t RxBytes = 0, TxBytes = 0;
  bool NoAdapter = false;  // its socket is not on the physical adapter although it should be

  std::string String() const;
};

struct Status {
  bool Running = false;
  bool Tunnel = false;
  bool Up = false;
  std::vector<ServerStatus> Servers;
  std::string Selected;
  base::WallTime LastHandshake{};
  uint64_t RxBytes = 0, TxBytes = 0;
  bool NoAdapter = false;

  // From the bridge of the current run; zero when none runs.
  int TCPActive = 0, UDPActive = 0;
  bool GameSeen = false;
  base::Duration GameIdle{};
  uint64_t TCPTunnel = 0, TCPFallback = 0, UDPTunnel = 0, UDPFallback = 0, UDPSwitched = 0;
  uint64_t Refused = 0, AuthFailed = 0, Dropped = 0, DialFailed = 0;
  uint64_t RefusedIPv6 = 0, RefusedAddr = 0, RefusedTCPLimit = 0, RefusedUDPLimit = 0, RefusedPending = 0,
           RefusedNoPath = 0, RefusedCmd = 0, RefusedConns = 0;
  uint64_t DialResolve = 0, DialTimeout = 0, DialRefused = 0, DialOther = 0;
  uint64_t DroppedFrag = 0, UDPEvicted = 0;

  std::string String() const;
  std::string RefusedWhy() const;
  std::string DialFailedWhy() const;
  // What went wrong in the bridge, for diagnostic reports; empty when nothing did.
  std::string BridgeSummary() const;
};

// The bridge's endpoint for the proxy core: 127.0.0.1, its port and the run's login.
struct Proxy {
  net::Endpoint Addr;
  std::string User, Pass;

  std::string String() const;
};

// " (name count, …)" over the pairs whose count is not "0"; empty when none is.
std::string nz(const std::vector<std::pair<std::string_view, std::string>>& pairs);

}  // namespace awg

// Each record prints as its text wherever it is formatted, log lines included.
#define ORV_AWG_TEXT_FORMATTER(T)                                       \
  template <>                                                           \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {         \
    auto format(const T& v, fmt::format_context& ctx) const {           \
      return fmt::formatter<std::string_view>::format(v.String(), ctx); \
    }                                                                   \
  };
ORV_AWG_TEXT_FORMATTER(awg::ServerStatus)
ORV_AWG_TEXT_FORMATTER(awg::Status)
ORV_AWG_TEXT_FORMATTER(awg::Proxy)
#undef ORV_AWG_TEXT_FORMATTER
