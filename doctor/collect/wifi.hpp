// The Wi-Fi interfaces as the network shell reports them; their network names only ever become private values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

base::Status collectWiFi(const base::Context& ctx, Snapshot& s);

struct ParsedWlan {
  std::vector<WiFiInterface> interfaces;
  std::vector<std::string> privateValues;  // network names and access-point addresses
};
ParsedWlan parseWlanInterfaces(std::string_view output);

}  // namespace doctor::collect
