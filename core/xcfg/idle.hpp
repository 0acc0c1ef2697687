// The idle configuration of the games-only mode and the routing operations a takeover of its core needs.
//
// An idle configuration is the full configuration of a server's template less everything that needs the server:
// the same static sections, only the local outbounds and the game bridge, the builder's own rules pointed at direct
// egress and a final catch-all. A session can therefore take the running core over live, and hand it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/xcfg/live.hpp"
#include "core/xcfg/options.hpp"

namespace xcfg {

struct IdleOptions {
  bool OwnIPv6 = false;   // the machine has IPv6 of its own: the block-all-IPv6 rule leaves directly instead
  std::string SystemDNS;  // "address:port" of the system's DNS server, or empty
};

// The idle configuration for a template, with the options the full configuration would get (GamesOnly off).
base::Result<std::string> buildIdle(std::string_view host, const IdleOptions& idle, std::string_view os,
                                    const Options& options);
// The idle configuration from a full one whose last templateRules rules came from the template.
base::Result<std::string> idleFrom(std::string_view full, size_t templateRules, bool ownIPv6,
                                   std::string_view systemDNS);

// The current routing with the probe inbound sent to tag.
base::Result<std::string> ProbeRoutingTo(std::string_view tag, const LiveState& current);

struct FallbackChange {
  std::string body;
  int balancers = 0;  // how many balancers now fall back to the tag
};
// A routing request body in which every balancer that selects tag falls back to it.
base::Result<FallbackChange> SetFallback(std::string_view routingBody, std::string_view tag);
// The selectors of the balancer that the health rule of a routing request body targets; empty when none.
std::vector<std::string> HealthBalancerSelectors(std::string_view routingBody);
// The tag of the template's outbound that serves a server name; empty when none does.
std::string OutboundTagForDomain(std::string_view host, std::string_view serverName);

}  // namespace xcfg
