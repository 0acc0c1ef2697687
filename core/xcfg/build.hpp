// The proxy core's complete configuration built from one server's host configuration and the local options.
//
// The host configuration is the JSON object that the subscription delivers for a server; the builder keeps its
// servers, routing and DNS and adds the local side: inbounds, its own outbounds and rules, the log section and, on
// request, the statistics API. Every function here is pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/xcfg/options.hpp"

namespace xcfg {

// The configuration text for the core (always for Windows), or the first normalisation or reading error.
base::Result<std::string> Build(std::string_view host, const Options& options);

// The sorted, repeat-free server host names of a host configuration's outbounds.
base::Result<std::vector<std::string>> ServerDomains(std::string_view host);

// Whether a built configuration sends anything to the games channel's bridge.
bool UsesGameBridge(std::string_view config);
// Whether a host configuration is a travel profile (a balancer tagged TRAVEL), for which the game bridge stays off.
bool TravelHost(std::string_view host);

}  // namespace xcfg
