// Live-change plans: whether a running core can reach a new configuration through its three live commands (add
// outbounds, remove outbounds, replace the routing), and if so the request bodies and what the core holds after.
//
// Configurations are compared as JSON trees (canonical text: compact, members sorted, numbers as written), never as
// the text they came in. Both sides must be the text as written for the core, with the live-control section
// already injected with the same endpoint, or the static sections differ and the plan is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace xcfg {

// One outbound of a running core.
struct LiveOut {
  std::string logical;  // its tag in the configurations the service builds
  std::string actual;   // the tag the core holds it under
  std::string body;     // canonical text of the outbound as built, with its logical tag
  friend bool operator==(const LiveOut&, const LiveOut&) = default;
};

// What a running core holds. Never modified once recorded: a plan's Next replaces it.
struct LiveState {
  // Top-level member (as written) -> canonical text, for every member that is not a live section.
  std::map<std::string, std::string> statics;
  std::string strategy;  // routing.domainStrategy
  std::vector<LiveOut> outs;
  std::string routing;  // compact JSON under actual tags; "null" without a routing section
  int64_t gen = 0;      // raised by each plan that had to give an outbound a suffixed tag
  std::string def;      // actual tag of the core's default outbound; empty when it has none

  // The routing request body that puts the recorded routing back.
  std::string RestoreRouting() const;
  friend bool operator==(const LiveState&, const LiveState&) = default;
};

struct LivePlan {
  std::string AddOutbounds;     // empty when nothing is added
  std::string Routing;          // always set
  std::string RemoveOutbounds;  // empty when nothing is removed
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::string Main;  // actual tag the health rule targets directly; empty for a balancer or no rule
  LiveState Next;

  bool Outbounds() const { return !Added.empty() || !Removed.empty(); }
};

// A change that only a new start of the core can make. Its Text() is the reason alone.
inline constexpr base::ErrorKind kLive{"xcfg live"};
base::Error ErrLive(std::string reason);
// The reason of an ErrLive error, or nothing for any other error.
std::optional<std::string> LiveReason(const base::Error& e);

// Records a configuration that a core has just been started with.
base::Result<LiveState> NewLiveState(std::string_view config);
// The plan from the current state to a new configuration, ErrLive when only a restart can apply it.
base::Result<LivePlan> PlanLive(std::string_view config, const LiveState& current);
// The current routing with the probe inbound sent to the plan's Main, to try the new server before user traffic.
base::Result<std::string> ProbeRouting(const LiveState& current, const LivePlan& plan);
// The remove-outbounds request body: {"outbounds": [{"tag": ...}, ...]}.
std::string TagsRequest(const std::vector<std::string>& tags);

}  // namespace xcfg
