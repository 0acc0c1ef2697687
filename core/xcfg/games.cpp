// Game traffic in the configuration: the bridge to the games channel, the game rules with their home-country exits,
// the game DNS, and the questions the sessions ask about bridges and travel profiles.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/assemble.hpp"
#include "core/xcfg/build.hpp"

namespace xcfg {
namespace {

// The geo IP categories of home-country addresses.
constexpr std::array<std::string_view, 2> kHomeGeoEntries = {"geoip:direct", "geoip:whitelist"};
// gameRules lists both servers in its port 53 rule, while gameLookups redirects to the first one
// alone.
constexpr std::array<std::string_view, 2> kGameDNSServers = {"77.88.8.8", "77.88.8.1"};
constexpr std::array<std::string_view, 8> kPrivateRanges = {"10.0.0.0/8",     "100.64.0.0/10",     "127.0.0.0/8",
                                                            "169.254.0.0/16", "172.16.0.0/12",     "192.168.0.0/16",
                                                            "224.0.0.0/4",    "255.255.255.255/32"};
// Used in games-only mode, where these replace whatever domains gameRU gathered from the template.
constexpr std::array<std::string_view, 3> kHomeDomains = {"domain:ru", "domain:su", "domain:xn--p1ai"};

template <size_t N>
json::Array listOf(const std::array<std::string_view, N>& items) {
  json::Array out;
  for (std::string_view s : items) out.push_back(s);
  return out;
}

// For example "!!geoip:!whitelist" flips three times and gives code "WHITELIST" with negated true.
// The code is upper-cased so that spellings compare equal with each other and with the GeoIP set.
struct GeoEntry {
  std::string code;
  bool negated = false;
};

// A rule entry read as a geo IP category: leading "!" negate, before and after the "geoip:" prefix.
std::optional<GeoEntry> geoIPCode(std::string_view entry) {
  GeoEntry g;
  while (entry.starts_with('!')) {
    g.negated = !g.negated;
    entry.remove_prefix(1);
  }
  if (!entry.starts_with("geoip:")) return std::nullopt;
  entry.remove_prefix(6);
  while (entry.starts_with('!')) {
    g.negated = !g.negated;
    entry.remove_prefix(1);
  }
  // A bare "geoip:" or "geoip:!" names no category and is treated like an entry of another kind.
  if (entry.empty()) return std::nullopt;
  g.code = text::ToUpper(entry);
  return g;
}

// Dereferences without a check, so it may be given only well-formed entries such as those in
// kHomeGeoEntries, not text from a template.
std::string codeOf(std::string_view homeEntry) { return geoIPCode(homeEntry)->code; }

// True when the rule has a domain list and no condition besides it. {"domain": ["z"], "network":
// "tcp"} fails because copying its domains into a game rule would lose the network limit and widen
// the match.
bool domainOnly(const json::Object& rule) {
  static constexpr std::array<std::string_view, 6> kAllowed = {"type",    "domain",      "domains",
                                                               "ruletag", "balancertag", "outboundtag"};
  bool domain = false;
  for (const json::Entry& e : rule) {
    std::string name = text::ToLower(e.name);
    if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end()) return false;
    domain = domain || name == "domain" || name == "domains";
  }
  return domain;
}

// Direct outbounds that really leave here: no dialer proxy, no proxy settings, no redirect.
std::set<std::string> plainDirect(const json::Array& outbounds) {
  std::set<std::string> out;
  for (const json::Value& v : outbounds) {
    const json::Object* ob = v.AsObject();
    if (!ob) continue;
    std::string tag = textOf(field(*ob, "tag"));
    // An outbound without a tag cannot be the target of a rule, so it is of no use to the caller.
    if (tag.empty() || protocolOf(*ob) != kDirectProtocol) continue;
    if (!dialerProxy(*ob).empty() || field(*ob, "proxySettings")) continue;
    const json::Value* settings = field(*ob, "settings");
    if (settings && settings->IsObject() && !textOf(field(*settings->AsObject(), "redirect")).empty()) continue;
    out.insert(tag);
  }
  return out;
}

struct HomeLists {
  std::vector<std::string> ips;
  std::vector<std::string> domains;
};

// The home-country exits that the template's own rules imply, unless the template sends those addresses elsewhere.
HomeLists gameRU(const json::Array& rules, const json::Value* balancers, const std::set<std::string>& direct,
                 const std::set<std::string>& geoIP) {
  HomeLists out;
  // A travel profile gets no home exits: both lists stay empty.
  if (travelProfile(balancers)) return out;
  // Holds the code of each geo IP entry met in the rules, whatever its target and negation. A
  // mention shows that the template relies on the category, which is enough to use it below even
  // if GeoIP does not list it.
  std::set<std::string> used;
  std::set<std::string> seenDomains;
  for (const json::Value& rv : rules) {
    const json::Object* rule = rv.AsObject();
    if (!rule) continue;
    std::string target = textOf(field(*rule, "outboundTag"));
    bool isDirect = !target.empty() && direct.contains(target);
    if (const json::Value* ip = field(*rule, "ip"); ip && ip->IsArray()) {
      for (const json::Value& e : *ip->AsArray()) {
        auto g = e.IsString() ? geoIPCode(*e.AsString()) : std::nullopt;
        if (!g) continue;
        used.insert(g->code);
        bool home = std::any_of(kHomeGeoEntries.begin(), kHomeGeoEntries.end(),
                                [&](std::string_view h) { return codeOf(h) == g->code; });
        // One plain home entry sent anywhere but a plain direct outbound cancels everything,
        // including domains already collected. A rule with only a balancerTag has an empty target
        // and so counts as elsewhere. A negated entry, "!geoip:direct" to a proxy, speaks of the
        // other addresses and does not cancel.
        if (home && !g->negated && !isDirect) return {};
      }
    }
    if (isDirect && domainOnly(*rule)) {
      const json::Value* list = field(*rule, "domain");
      // An array under "domains" takes precedence over "domain"; the two are not merged.
      if (const json::Value* d = field(*rule, "domains"); d && d->IsArray()) list = d;
      if (!list || !list->IsArray()) continue;
      for (const json::Value& d : *list->AsArray()) {
        // Keeps first-seen order and drops repeats: ["domain:ru", "x"] followed by ["x", "y"]
        // gives domain:ru, x, y.
        if (d.IsString() && seenDomains.insert(*d.AsString()).second) out.domains.push_back(*d.AsString());
      }
    }
  }
  for (std::string_view h : kHomeGeoEntries) {
    std::string code = codeOf(h);
    // A category that neither GeoIP nor a template rule knows is left out, so no generated rule
    // names it.
    if (geoIP.contains(code) || used.contains(code)) out.ips.emplace_back(h);
  }
  return out;
}

// With an empty member name the list is ignored and the rule matches on the programs alone. That
// is how the catch-all game route is made, so it has to come after the narrower game rules.
json::Object gameRule(const json::Array& programs, std::string_view member, json::Value list, std::string_view to) {
  json::Object rule = fieldRule({});
  if (!member.empty()) rule.Append(std::string(member), std::move(list));
  rule.Append("process", programs);
  rule.Append("outboundTag", to);
  return rule;
}

}  // namespace

// One balancer tagged "travel" in any letter case is enough. A missing or non-array value means an
// ordinary profile.
bool travelProfile(const json::Value* balancers) {
  if (!balancers || !balancers->IsArray()) return false;
  return std::any_of(balancers->AsArray()->begin(), balancers->AsArray()->end(), [](const json::Value& b) {
    const json::Object* bo = b.AsObject();
    return bo && text::EqualFold(textOf(field(*bo, "tag")), "TRAVEL");
  });
}

// Guards addGameOutbound and gameInbound, which dereference GameBridge and GameFallback unchecked:
// both accounts must be present here. The (main or GamesOnly) part ensures that traffic coming
// back through the fallback inbound has an exit.
bool bridgeOn(const Assembly& a) {
  const Options& o = a.o;
  json::Value balancers(a.balancers);
  return a.tun() && !o.GameProcesses.empty() && o.GameRoute == kGameRouteVpn && o.GameBridge && o.GameFallback &&
         (a.main || o.GamesOnly) && !travelProfile(&balancers);
}

void addGameOutbound(Assembly& a) {
  // Other code must take the tag from a.gameTag and not repeat the literal, since uniqueTag has
  // the last word on it. It has to be set before gameRules builds the route that points to it.
  a.gameTag = uniqueTag(a.tags, "kvelo-game");
  const SocksAccount& b = *a.o.GameBridge;
  a.addOutbound(
      a.gameTag, "socks",
      json::Object{
          {"settings", json::Object{{"address", "127.0.0.1"}, {"port", b.Port}, {"user", b.User}, {"pass", b.Pass}}}});
}

// Listens on loopback and asks for the fallback account's password. UsesGameBridge recognises a
// bridged configuration by this literal tag, so the two must change together.
json::Object gameInbound(const Options& o) {
  const SocksAccount& f = *o.GameFallback;
  return json::Object{
      {"tag", "kvelo-game-in"},
      {"listen", "127.0.0.1"},
      {"port", f.Port},
      {"protocol", "socks"},
      {"settings", json::Object{{"auth", "password"},
                                {"udp", true},
                                {"accounts", json::Array{json::Object{{"user", f.User}, {"pass", f.Pass}}}}}}};
}

GameRules gameRules(const Assembly& a, bool dnsRuleWritten) {
  const Options& o = a.o;
  GameRules g;
  g.bypass = o.BypassProcesses;
  bool games = a.tun() && !o.GameProcesses.empty();
  // Lets queries addressed to the game DNS servers leave directly on port 53. This does not depend
  // on TUN mode, so it is settled before the early return below.
  if (dnsRuleWritten && o.GameDNS && !o.GameProcesses.empty() && o.GameRoute != kGameRouteVpn) {
    g.dns = fieldRule({{"ip", listOf(kGameDNSServers)}, {"outboundTag", a.directTag}, {"port", "53"}});
  }
  if (!games) return g;

  json::Array programs = textList(processNames(o.GameProcesses));
  // Through the VPN the bridge is preferred and the main exit comes second. With neither, g.route
  // stays unset and no private, home or IPv6 rule is produced either.
  if (o.GameRoute == kGameRouteVpn) {
    if (a.bridge) {
      g.route = gameRule(programs, "", nullptr, a.gameTag);
    } else if (a.main) {
      json::Object rule = fieldRule({{"process", programs}});
      g.route = a.toMain(std::move(rule));
    }
  } else {
    // Direct games need no route of their own: they join the bypass list, ahead of the programs
    // already there.
    g.bypass = o.GameProcesses;
    g.bypass.insert(g.bypass.end(), o.BypassProcesses.begin(), o.BypassProcesses.end());
  }
  if (o.GameRoute == kGameRouteDirect || g.route) {
    g.privateRanges = gameRule(programs, "ip", listOf(kPrivateRanges), a.directTag);
  }
  // What follows carves exceptions out of a tunnelled route, so it is pointless when there is
  // none.
  if (!g.route) return g;

  if (!o.GameRUOff) {
    json::Value balancers(a.balancers);
    HomeLists home = gameRU(a.templateRules, &balancers, plainDirect(a.outbounds), o.GeoIP);
    // Happens after gameRU, so the fixed domains apply even when the template cancelled its own
    // home exits; the addresses still follow gameRU.
    if (o.GamesOnly) home.domains.assign(kHomeDomains.begin(), kHomeDomains.end());
    // Addresses and domains get separate rules because the conditions inside one rule must all
    // hold. An empty list yields no rule.
    if (!home.ips.empty()) g.homeIP = gameRule(programs, "ip", textList(home.ips), a.directTag);
    if (!home.domains.empty()) g.homeDomains = gameRule(programs, "domain", textList(home.domains), a.directTag);
  }
  // Sends the games' IPv6 traffic direct, so it does not reach the bridge.
  if (o.GamesOnly) g.gamesOnlyV6 = gameRule(programs, "ip", json::Array{"::/0"}, a.directTag);
  return g;
}

json::Object gameLookups(Assembly& a) {
  // Only the games' lookups leave for the game DNS: the core's own servers keep answering every other program
  // through the tunnel, and none of their queries leaves unencrypted from the user's address.
  std::string tag = uniqueTag(a.tags, "kvelo-dns-game");
  a.addOutbound(tag, kDirectProtocol,
                json::Object{{"settings", json::Object{{"redirect", fmt::format("{}:53", kGameDNSServers[0])}}}});
  // The caller has to place this above the general port 53 rule for "tun-in"; below it, the
  // broader rule would match first and this one would have no effect.
  return fieldRule({{"port", "53"},
                    {"inboundTag", json::Array{"tun-in"}},
                    {"process", textList(processNames(a.o.GameProcesses))},
                    {"outboundTag", tag}});
}

bool UsesGameBridge(std::string_view config) {
  // Read as the sessions' record of it would be: a member of the wrong type spoils the whole reading.
  auto parsed = json::Parse(config);
  if (!parsed || !parsed->IsObject()) return false;
  auto textOrNull = [](const json::Value* v) { return !v || v->IsNull() || v->IsString(); };
  bool uses = false;
  const json::Object& top = *parsed->AsObject();
  if (const json::Value* in = top.Find("inbounds"); in && !in->IsNull()) {
    if (!in->IsArray()) return false;
    for (const json::Value& v : *in->AsArray()) {
      if (v.IsNull()) continue;
      if (!v.IsObject() || !textOrNull(v.Find("tag"))) return false;
      // The scan goes on after a hit on purpose: a malformed inbound or rule further on must still
      // turn the answer into false.
      uses = uses || textOf(v.Find("tag")) == "kvelo-game-in";
    }
  }
  const json::Value* routing = top.Find("routing");
  if (!routing || routing->IsNull()) return uses;
  if (!routing->IsObject()) return false;
  const json::Value* rules = routing->Find("rules");
  if (!rules || rules->IsNull()) return uses;
  if (!rules->IsArray()) return false;
  for (const json::Value& r : *rules->AsArray()) {
    if (r.IsNull()) continue;
    if (!r.IsObject()) return false;
    const json::Value* tags = r.Find("inboundTag");
    if (!tags || tags->IsNull()) continue;
    if (!tags->IsArray()) return false;
    for (const json::Value& t : *tags->AsArray()) {
      if (!textOrNull(&t)) return false;
    }
    const json::Array& list = *tags->AsArray();
    // The game inbound must stand alone in the list. ["kvelo-game-in", "tun-in"] is a rule shared
    // with other traffic and does not count.
    uses = uses || (list.size() == 1 && textOf(&list[0]) == "kvelo-game-in");
  }
  return uses;
}

// Text that cannot be decoded, or has no usable routing object, is reported as not being a travel
// profile; the caller sees no error.
bool TravelHost(std::string_view host) {
  auto decoded = decodeObject(host);
  if (!decoded) return false;
  auto top = pickTop(*decoded);
  if (!top) return false;
  const json::Value* routing = top->FindExact("routing");
  if (!routing || !routing->IsObject()) return false;
  return travelProfile(field(*routing->AsObject(), "balancers"));
}

}  // namespace xcfg
