// The persistent IPv4 routes (written with "route -p"), stored in the names of registry values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"
#include "net/address.hpp"

namespace doctor::collect {

base::Status collectPersistentRoutes(Snapshot& s);
// "dest,mask,gateway[,metric]" → the route; an error names the text.
base::Result<PersistentRoute> parsePersistentRoute(std::string_view name);
// The prefix length of a netmask; nothing for an address that is no IPv4 mask.
std::optional<int> maskBits(const net::IpAddress& ip);

}  // namespace doctor::collect
