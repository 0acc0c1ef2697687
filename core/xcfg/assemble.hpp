// The working state of one build, shared by the assembly and the game routing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "core/xcfg/options.hpp"
#include "core/xcfg/read.hpp"

namespace xcfg {

// build: Build for the named operating system; the idle configuration calls it directly.
base::Result<std::string> build(std::string_view host, const Options& options, std::string_view os);

// The texts for a rule's "process" member: each name with the spellings the core's case-sensitive match needs.
std::vector<std::string> processNames(const std::vector<std::string>& names);

// One build's state; the options are normalised.
struct Assembly {
  const Options& o;
  json::Object top;
  json::Array outbounds;
  json::Object routing;
  json::Array templateRules;
  json::Array balancers;
  TagMap tags;
  std::optional<Exit> main;
  std::string directTag;
  std::string blockTag;
  std::string dnsTag;
  std::string gameTag;  // empty while the bridge is off
  bool bridge = false;
  bool gameDNS = false;  // the game DNS rule was written

  bool tun() const { return o.Mode == kModeTun; }
  // Appends an outbound and enters its tag.
  void addOutbound(std::string tag, std::string_view protocol, json::Object body);
  // A rule {"type": "field", ...members} sending to the main exit.
  json::Object toMain(json::Object rule) const;
};

json::Object fieldRule(std::initializer_list<json::Entry> members);
json::Array textList(const std::vector<std::string>& items);

// Game routing (the bridge, the game rules and the game DNS).
struct GameRules {
  std::optional<json::Object> privateRanges;  // place 7
  std::optional<json::Object> homeIP;         // place 8
  std::optional<json::Object> homeDomains;    // place 9
  std::optional<json::Object> gamesOnlyV6;    // place 10
  std::optional<json::Object> route;          // place 11
  std::optional<json::Object> dns;            // place 5
  std::vector<std::string> bypass;            // the bypass list for place 12
};
// Whether the game bridge is on for this build.
bool bridgeOn(const Assembly& a);
void addGameOutbound(Assembly& a);
json::Object gameInbound(const Options& o);
GameRules gameRules(const Assembly& a, bool dnsRuleWritten);
// With the game DNS rule written: the outbound that takes the games' own lookups to the game DNS, and the rule that
// sends them there, ahead of the DNS rule.
json::Object gameLookups(Assembly& a);
bool travelProfile(const json::Value* balancers);

}  // namespace xcfg
