// The address lists of geoip.dat, read by code as the core reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace xray {

// The blocks listed under `code` (compared in upper case) in `folder`/geoip.dat. The file is a sequence of field-1
// entries, each a code (field 1) and its blocks (field 2: address bytes in field 1, prefix length in field 2).
// Errors are worded as the core words them: "common/geodata: failed to open ..." or "failed to check code ...".
base::Result<std::vector<net::Prefix>> GeoIp(const std::string& folder, std::string_view code);

}  // namespace xray
