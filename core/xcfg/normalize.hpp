// The defaults and checks applied to a copy of the options before a build reads the host configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/xcfg/options.hpp"
#include "net/address.hpp"

namespace xcfg {

// Fills the defaults and checks every field, in place; the first failing step decides the error.
base::Status normalizeFor(Options& o);

// Both empty, or both 1 to 255 bytes of valid UTF-8 without control characters.
base::Status checkSocksAccount(std::string_view user, std::string_view pass);
// Trimmed, without empty entries and exact repeats, in order; a control character fails the list.
base::Result<std::vector<std::string>> cleanProcs(const std::vector<std::string>& names);
// Lower-case names without the trailing dot, each with its IPv4 addresses in canonical form; IP names and IPv6
// addresses are dropped.
base::Result<HostMap> normalizeHosts(const HostMap& hosts);
// Code points 0-31 and 127-159; bytes that are not UTF-8 are not controls.
bool hasControl(std::string_view s);

// An address with its prefix length, the address kept as written ("10.183.236.1/30").
struct AddrPrefix {
  net::IpAddress addr;
  int bits = 0;
  std::string String() const;
};
std::optional<AddrPrefix> parseAddrPrefix(std::string_view s);
// The gateway's peer in its subnet: the address after it, else the one before, never the network or broadcast.
std::optional<net::IpAddress> peerAddr(const AddrPrefix& gateway);
// The subnet's last address.
net::IpAddress lastAddr(const AddrPrefix& prefix);

}  // namespace xcfg
