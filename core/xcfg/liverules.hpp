// Reading routing rules as the live plans and the idle configuration do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/xcfg/read.hpp"

namespace xcfg {

// A rule that only names one inbound and its target.
bool onlyInbound(const json::Value& rule, std::string_view inboundTag);
// Where the first rule of the health inbound sends its traffic.
std::optional<Exit> healthTarget(const json::Object& routing);
// Whether the routing ends in a rule that takes all TCP and UDP traffic.
bool catchAll(const json::Object& routing);
// The canonical text of a value: compact, members sorted, HTML characters as they are.
std::string canonical(const json::Value& v);

}  // namespace xcfg
