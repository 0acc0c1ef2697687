// The destination of a game's flow through the bridge, and the rule on which destinations the channel carries.
// Its printed form shows only the port: where a game connects is not for the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "net/address.hpp"

namespace awg {

struct Target {
  std::optional<net::IpAddress> Addr;  // none when the destination is a name
  std::string Host;                    // used only without an address
  uint16_t Port = 0;

  std::string String() const { return fmt::format("…:{}", Port); }
  // The dialable form, "1.2.3.4:80" or "name:80".
  std::string hostPort() const;
};

// A destination from a SOCKS request or datagram: an address when the text is one (an IPv4-mapped one made IPv4),
// else a name.
Target targetFrom(std::string_view address, uint16_t port);

// The two refusals, as values the bridge compares to count its reasons.
const base::Error& errBadTarget();
const base::Error& errIPv6Target();

// None when the channel carries flows to the destination; else one of the two refusals.
std::optional<base::Error> checkTarget(const Target& target);

}  // namespace awg

template <>
struct fmt::formatter<awg::Target> : fmt::formatter<std::string_view> {
  auto format(const awg::Target& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
