// The package's fixed tables and the functions with which every part of it reads host configurations.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace xcfg {

// The core's protocol keyword for leaving directly, past every server.
inline constexpr std::string_view kDirectProtocol = "freedom";

// The top-level sections that a host configuration may contribute, under their canonical names.
inline constexpr std::array<std::string_view, 9> kTopSections = {
    "outbounds", "routing", "dns", "policy", "observatory", "burstObservatory", "fakeDns", "remarks", "meta"};
// Outbound protocols that lead to no server.
inline constexpr std::array<std::string_view, 4> kLocalProtocols = {kDirectProtocol, "blackhole", "dns", "loopback"};
inline constexpr std::array<std::string_view, 5> kLogLevels = {"debug", "info", "warning", "error", "none"};
// The sections that a running core can change without a restart.
inline constexpr std::array<std::string_view, 4> kLiveSections = {"routing", "outbounds", "remarks", "meta"};
// The core's own DNS servers where a configuration that hijacks DNS names none.
inline constexpr std::array<std::string_view, 2> kDefaultDNSServers = {"1.1.1.1", "8.8.8.8"};
// Public resolvers and their DNS-over-HTTPS endpoints.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDohURLs = {{
    {"1.1.1.1", "https://1.1.1.1/dns-query"},
    {"1.0.0.1", "https://1.0.0.1/dns-query"},
    {"8.8.8.8", "https://8.8.8.8/dns-query"},
    {"8.8.4.4", "https://8.8.4.4/dns-query"},
}};
// The local SOCKS5 and HTTP ports of the service's own proxy mode.
inline constexpr std::array<int, 2> kReservedPorts = {10808, 10809};

// A whole lower-case host name: labels of a-z and 0-9 joined by dots, with "_" and "-" inside a label only.
bool IsHostName(std::string_view s);
bool IsLocalProtocol(std::string_view lowerProtocol);
// Whether s parses as an IP address (a zone allowed on IPv6).
bool IsIPLiteral(std::string_view s);

// Outbound tag -> protocol in lower case.
using TagMap = std::map<std::string, std::string>;

// Where rules that lead to the server send their traffic: "outboundTag" or "balancerTag", and the tag.
struct Exit {
  std::string member;
  std::string tag;
};

// The text of a value, or empty when it is absent or no text.
std::string textOf(const json::Value* v);
// The member of exactly this name, else one whose name equals it under case folding.
const json::Value* field(const json::Object& o, std::string_view name);
json::Value* field(json::Object& o, std::string_view name);
// The object under name, made when the member is absent or no object. The other spellings of the name are removed,
// so that the core, which takes any spelling, reads this one.
json::Object& objField(json::Object& o, std::string_view name);
// Sets the member under this name after removing every spelling of it.
void setFold(json::Object& o, std::string_view name, json::Value v);
// The outbound an outbound dials through: streamSettings.sockopt.dialerProxy, each member looked up; or empty.
std::string dialerProxy(const json::Object& outbound);
// The protocol an outbound names, in lower case, with the core's other names for direct and block ("direct",
// "block") read as the protocols they stand for, so that every test of a local outbound sees both spellings.
std::string coreProtocol(std::string_view written);
// The protocol of an outbound, as coreProtocol reads it.
std::string protocolOf(const json::Object& outbound);

// One JSON object with only white space after it; numbers keep their text.
base::Result<json::Object> decodeObject(std::string_view text);
// The template's sections under their canonical names; everything else is dropped.
base::Result<json::Object> pickTop(const json::Object& decoded);
// base, else base-2, base-3, ... whichever the map does not hold yet.
std::string uniqueTag(const TagMap& tags, std::string_view base);
// The first server outbound, or the balancer that selects it.
std::optional<Exit> mainExit(const json::Array& outbounds, const json::Object& routing);
// The server host names of one outbound (IP literals left out), in order, repeats kept.
std::vector<std::string> serverAddrs(const json::Value& outbound);
// Whether the template's first rule already sends all IPv6 to a blackhole outbound.
bool blocksIPv6First(const json::Array& rules, const TagMap& tags);

}  // namespace xcfg
