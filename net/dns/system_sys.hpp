// The blocking system look-up, one file for each target. Internal.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace dns::sys {

// Blocks until the system answers; errors carry the Windows code (WSAHOST_NOT_FOUND for a name that is not there).
base::Result<std::vector<net::IpAddress>> Lookup(const std::string& host, bool v4, bool v6);

}  // namespace dns::sys
