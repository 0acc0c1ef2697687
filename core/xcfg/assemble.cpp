// Assembly of the full configuration: the template's outbounds and routing with the local inbounds, outbounds,
// rules, DNS, log and statistics API around them.
#include "core/xcfg/assemble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json/write.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/normalize.hpp"

namespace xcfg {
namespace {

// Turns a host's JSON text and the local options into the full core configuration. build()
// normalises a copy of the options, moves the template's outbounds and routing into an Assembly,
// adds to them there and puts them back into the top object for writing. The order is fixed:
// readTemplate fills the tag map that every later tag choice consults, and addLocalOutbounds sets
// the direct, block and DNS tags that rules() writes. Outbounds go back only after rules(), which
// can still append one. The first error ends the build.
base::Error invalid(std::string text) { return base::Error(std::move(text), base::errc::kInvalid); }

// Removes the reverse-proxy settings from every spelling of "settings": a server must not reach into this machine.
void dropReverse(json::Object& outbound) {
  // The loop runs on after a match, because one object can hold several members whose names fold
  // to "settings". A value that is not an object is left as it is.
  for (json::Entry& e : outbound) {
    if (!text::EqualFold(e.name, "settings")) continue;
    if (json::Object* settings = e.value.AsObject()) settings->EraseFold("reverse");
  }
}

json::Value sniffing() {
  return json::Object{{"enabled", true}, {"destOverride", json::Array{"http", "tls", "quic"}}, {"routeOnly", true}};
}

json::Object loopbackSocks(std::string_view tag, int port, json::Object settings) {
  return json::Object{{"tag", tag},          {"listen", "127.0.0.1"},           {"port", port},
                      {"protocol", "socks"}, {"settings", std::move(settings)}, {"sniffing", sniffing()}};
}

json::Object passwordAuth(std::string_view user, std::string_view pass) {
  return json::Object{
      {"auth", "password"}, {"udp", false}, {"accounts", json::Array{json::Object{{"user", user}, {"pass", pass}}}}};
}

// "tun" mode gets one inbound and any other mode gets the socks and http pair. The health and
// probe inbounds are added in either mode; a port below 1 leaves them out, and rules() tests the
// same ports.
json::Array inbounds(const Options& o) {
  json::Array in;
  if (o.Mode == kModeTun) {
    // Both address families get a gateway and a default route, so IPv6 also enters the tunnel,
    // where the ::/0 rule can send it to the block outbound.
    json::Object settings{{"mtu", o.MTU},
                          {"gateway", json::Array{o.TunGateway, o.TunGateway6}},
                          {"autoSystemRoutingTable", json::Array{"0.0.0.0/0", "::/0"}},
                          {"autoOutboundsInterface", "auto"},
                          {"name", o.TunName},
                          {"desc", o.TunName}};
    if (!o.TunDNS.empty()) settings.Append("dns", textList(o.TunDNS));
    in.push_back(json::Object{
        {"tag", "tun-in"}, {"protocol", "tun"}, {"settings", std::move(settings)}, {"sniffing", sniffing()}});
  } else {
    in.push_back(loopbackSocks("socks", o.SocksPort, json::Object{{"auth", "noauth"}, {"udp", true}}));
    in.push_back(json::Object{{"tag", "http"},
                              {"listen", "127.0.0.1"},
                              {"port", o.HTTPPort},
                              {"protocol", "http"},
                              {"settings", json::Object{{"allowTransparent", false}}},
                              {"sniffing", sniffing()}});
  }
  if (o.HealthSocksPort >= 1) {
    // The password alone decides the mode: when it is empty the inbound is "noauth" and the user
    // name goes unused.
    json::Object settings = o.HealthSocksPass.empty() ? json::Object{{"auth", "noauth"}, {"udp", false}}
                                                      : passwordAuth(o.HealthSocksUser, o.HealthSocksPass);
    in.push_back(loopbackSocks("health-in", o.HealthSocksPort, std::move(settings)));
  }
  if (o.ProbeSocksPort >= 1) {
    in.push_back(loopbackSocks("kvelo-probe-in", o.ProbeSocksPort, passwordAuth(o.ProbeSocksUser, o.ProbeSocksPass)));
  }
  return in;
}

// Servers whose names the service resolved itself are resolved through the core's hosts table, over IPv4.
void applyServerHosts(Assembly& a) {
  for (json::Value& v : a.outbounds) {
    json::Object* ob = v.AsObject();
    if (!ob || IsLocalProtocol(protocolOf(*ob))) continue;
    // One known name is enough. ServerHosts is searched by exact key, so this relies on
    // serverAddrs giving names in the keys' form, as "Srv.Example." gives "srv.example".
    auto names = serverAddrs(v);
    bool known =
        std::any_of(names.begin(), names.end(), [&](const std::string& n) { return a.o.ServerHosts.contains(n); });
    if (!known) continue;
    json::Object& sockopt = objField(objField(*ob, "streamSettings"), "sockopt");
    // A strategy set by the template stays, in whatever letter case its name is written.
    if (!field(sockopt, "domainStrategy")) sockopt.Append("domainStrategy", "UseIPv4");
  }
}

void addDNSOutbounds(Assembly& a) {
  auto known = a.tags.find("dns-out");
  // "dns-out" is used when the tag is free or already belongs to a dns outbound. If the template
  // gave it to, say, a socks outbound, a separate free tag is chosen.
  a.dnsTag = (known == a.tags.end() || known->second == "dns") ? "dns-out" : uniqueTag(a.tags, "kvelo-dns-out");
  // Holds only when the template brought its own dns outbound, which then serves unchanged and
  // needs no loop.
  if (a.tags.contains(a.dnsTag)) return;
  std::string loop = uniqueTag(a.tags, "kvelo-dns-loop");
  // Record types 1 and 28 are A and AAAA. Those queries are hijacked, and the others fall to the
  // second rule and go on to the address below through the loop.
  json::Object rules[] = {json::Object{{"action", "hijack"}, {"qType", "1,28"}}, json::Object{{"action", "direct"}}};
  a.addOutbound(a.dnsTag, "dns",
                json::Object{{"settings", json::Object{{"network", "tcp"},
                                                       {"address", "1.1.1.1"},
                                                       {"port", 53},
                                                       {"rules", json::Array{rules[0], rules[1]}}}},
                             {"streamSettings", json::Object{{"sockopt", json::Object{{"dialerProxy", loop}}}}}});
  // Hands the forwarded queries back to the routing as traffic of an inbound tagged like the loop.
  a.addOutbound(loop, "loopback", json::Object{{"settings", json::Object{{"inboundTag", loop}}}});
}

void addHijackDNS(json::Object& top) {
  json::Object& dns = objField(top, "dns");
  const json::Value* servers = field(dns, "servers");
  // A non-empty server list from the template is kept whole, and the query strategy is then left
  // alone too. A missing, empty or non-list value is replaced.
  if (servers && servers->IsArray() && !servers->AsArray()->empty()) return;
  setFold(dns, "servers", json::Array(kDefaultDNSServers.begin(), kDefaultDNSServers.end()));
  if (!dns.FindExact("queryStrategy")) dns.Append("queryStrategy", "UseIPv4");
}

void addHosts(Assembly& a) {
  json::Object& hosts = objField(objField(a.top, "dns"), "hosts");
  for (const auto& [host, addrs] : a.o.ServerHosts) {
    // The template's own entry wins, whether written as the plain name or with the "full:" prefix.
    if (field(hosts, host) || field(hosts, "full:" + host)) continue;
    hosts.Append(host, textList(addrs));
  }
}

json::Object logSection(const Options& o) {
  std::string level = o.LogLevel;
  // Raises quieter levels to "info" while connection logging is on, so "error" becomes "info";
  // "debug" stays.
  if (o.ConnLog && level != "debug") level = "info";
  json::Object log{{"loglevel", level}, {"access", o.ConnLog ? "" : "none"}, {"dnsLog", o.ConnLog}};
  if (!o.LogPath.empty()) log.Append("error", o.LogPath);
  return log;
}

void addStatsAPI(Assembly& a) {
  a.top.Append("api", json::Object{{"tag", "api"},
                                   {"listen", fmt::format("127.0.0.1:{}", a.o.StatsAPIPort)},
                                   {"services", json::Array{"StatsService"}}});
  a.top.Append("stats", json::Object());
  // Only these four flags are forced, even over a false in the template. Its policy levels and
  // other system members stay.
  json::Object& system = objField(objField(a.top, "policy"), "system");
  for (std::string_view flag :
       {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink", "statsOutboundDownlink"}) {
    setFold(system, flag, true);
  }
}

// The template's outbounds, routing and balancers, checked as the assembly needs them.
base::Status readTemplate(Assembly& a) {
  // An exact lookup suffices, since pickTop has already brought the section names to one spelling.
  json::Value* outs = a.top.FindExact("outbounds");
  if (!outs || !outs->IsArray() || outs->AsArray()->empty())
    return base::Fail(invalid("xcfg: в конфиге хоста нет выходов"));
  // The array in a.top is moved from here on, so read a.outbounds until build() puts the list
  // back.
  a.outbounds = std::move(*outs->AsArray());
  for (size_t i = 0; i < a.outbounds.size(); ++i) {
    json::Object* ob = a.outbounds[i].AsObject();
    if (!ob) return base::Fail(invalid(fmt::format("xcfg: выход #{} — не объект", i)));
    dropReverse(*ob);
    // An empty tag is not entered. For a repeated tag the last outbound's protocol stands.
    if (std::string tag = textOf(field(*ob, "tag")); !tag.empty()) a.tags[tag] = protocolOf(*ob);
  }

  if (json::Value* r = a.top.FindExact("routing")) {
    if (!r->IsObject()) return base::Fail(invalid("xcfg: routing шаблона — не объект"));
    a.routing = std::move(*r->AsObject());
  }
  if (const json::Value* rules = field(a.routing, "rules")) {
    if (!rules->IsArray()) return base::Fail(invalid("xcfg: routing.rules шаблона — не список"));
    // Copied, not moved, so that a.routing is still whole when mainExit reads it. build() replaces
    // the list later.
    a.templateRules = *rules->AsArray();
  }
  // Unlike rules, balancers of the wrong type are ignored without an error.
  if (const json::Value* b = field(a.routing, "balancers"); b && b->IsArray()) a.balancers = *b->AsArray();
  return base::Ok();
}

void addLocalOutbounds(Assembly& a) {
  if (a.bridge) addGameOutbound(a);
  // Tag and protocol must both fit. A template outbound tagged "direct" with another protocol
  // stays, and a new one is added under a free tag. The block outbound below works alike.
  if (auto d = a.tags.find("direct"); d != a.tags.end() && d->second == kDirectProtocol) {
    a.directTag = "direct";
  } else {
    a.directTag = uniqueTag(a.tags, "kvelo-direct");
    a.addOutbound(a.directTag, kDirectProtocol,
                  json::Object{{"settings", json::Object{{"domainStrategy", "UseIPv4"}}}});
  }
  if (auto b = a.tags.find("block"); b != a.tags.end() && b->second == "blackhole") {
    a.blockTag = "block";
  } else {
    a.blockTag = uniqueTag(a.tags, "kvelo-block");
    a.addOutbound(a.blockTag, "blackhole", json::Object());
  }
  // Needs directTag, so it follows the choice above. From here toMain() sends the health and
  // bridge inbounds direct.
  if (a.o.GamesOnly) a.main = Exit{"outboundTag", a.directTag};
  if ((a.o.DNSHijack && a.tun()) || a.o.GamesOnly) addDNSOutbounds(a);
  if (!a.o.ServerHosts.empty()) applyServerHosts(a);
}

// The core applies the first rule that matches, so the order of the pushes is the behaviour.
// GameRules numbers its members by this order, from dns at 5 to bypass at 12; keep the two in
// step.
json::Array rules(Assembly& a) {
  const Options& o = a.o;
  json::Array out;
  auto push = [&](std::optional<json::Object> rule) {
    if (rule) out.push_back(std::move(*rule));
  };
  // Without a main exit the rule is left out, because toMain() reads the optional unchecked.
  if (o.HealthSocksPort >= 1 && a.main) out.push_back(a.toMain(fieldRule({{"inboundTag", json::Array{"health-in"}}})));
  if (o.ProbeSocksPort >= 1) {
    out.push_back(fieldRule({{"inboundTag", json::Array{"kvelo-probe-in"}}, {"outboundTag", a.blockTag}}));
  }
  if (a.bridge) out.push_back(a.toMain(fieldRule({{"inboundTag", json::Array{"kvelo-game-in"}}})));
  bool dnsRule = o.DNSHijack && a.tun();
  GameRules games = gameRules(a, dnsRule);
  a.gameDNS = games.dns.has_value();
  // Must precede the port 53 rule, which would otherwise take these lookups first. The call also
  // adds an outbound.
  if (a.gameDNS) out.push_back(gameLookups(a));
  if (dnsRule) {
    out.push_back(fieldRule({{"port", "53"}, {"inboundTag", json::Array{"tun-in"}}, {"outboundTag", a.dnsTag}}));
  }
  push(std::move(games.dns));
  // The template's own IPv6 block is enough only while no bypass or route rule stands ahead of it.
  // With a bypassed app.exe, that rule would send the app's IPv6 direct before the template's
  // block was reached.
  bool v6Block = !o.GamesOnly && (!games.bypass.empty() || games.route || !blocksIPv6First(a.templateRules, a.tags));
  if (v6Block) out.push_back(fieldRule({{"ip", json::Array{"::/0"}}, {"outboundTag", a.blockTag}}));
  push(std::move(games.privateRanges));
  push(std::move(games.homeIP));
  push(std::move(games.homeDomains));
  push(std::move(games.gamesOnlyV6));
  push(std::move(games.route));
  if (!games.bypass.empty()) {
    out.push_back(fieldRule({{"process", textList(processNames(games.bypass))}, {"outboundTag", a.directTag}}));
  }
  // Empties a.templateRules, so this comes after the IPv6 check above and rules() can run only
  // once per Assembly.
  for (json::Value& r : a.templateRules) out.push_back(std::move(r));
  return out;
}

}  // namespace

json::Object fieldRule(std::initializer_list<json::Entry> members) {
  json::Object rule{{"type", "field"}};
  // The elements of an initializer_list are const, so each entry is copied.
  for (const json::Entry& e : members) rule.Append(e.name, e.value);
  return rule;
}

json::Array textList(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// The tag must be free, as nothing here checks for a repeat. Entering it in tags keeps uniqueTag
// from giving it out again. The push can reallocate outbounds, so hold no pointer into the list
// across this call.
void Assembly::addOutbound(std::string tag, std::string_view protocol, json::Object body) {
  json::Object ob{{"tag", tag}, {"protocol", protocol}};
  for (json::Entry& e : body) ob.Append(std::move(e.name), std::move(e.value));
  tags[tag] = std::string(protocol);
  outbounds.push_back(std::move(ob));
}

// main must hold a value. Its member name decides whether the rule carries "outboundTag" or
// "balancerTag".
json::Object Assembly::toMain(json::Object rule) const {
  rule.Append(main->member, main->tag);
  return rule;
}

// Keeps the order of first appearance and drops repeats: "steam.exe" gives "steam" and "Steam",
// the lower-case spelling being the same as the first.
std::vector<std::string> processNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> given;
  auto add = [&](std::string s) {
    if (!s.empty() && given.insert(s).second) out.push_back(std::move(s));
  };
  for (const std::string& name : names) {
    if (name.find_first_of("/\\") != std::string::npos) {
      add(name);
      // A lower-case drive letter adds a second spelling, so "c:\x" also yields "C:\x". A path
      // that already starts with "C:" is listed once.
      if (name.size() >= 2 && name[1] == ':' && name[0] >= 'a' && name[0] <= 'z') {
        std::string upper = name;
        upper[0] = char(upper[0] - 'a' + 'A');
        add(std::move(upper));
      }
      continue;
    }
    std::string base = name;
    // The length test keeps a bare ".exe" from shrinking to an empty name.
    if (base.size() > 4 && text::AsciiLower(std::string_view(base).substr(base.size() - 4)) == ".exe") {
      if (!base.ends_with(".exe")) add(base);
      base.resize(base.size() - 4);
    }
    add(base);
    std::string lower = text::ToLower(base);
    add(lower);
    text::Rune first = text::DecodeRune(lower);
    // An undecodable first byte yields the replacement code, and no capitalised spelling is made
    // then. A name that really starts with U+FFFD, the bytes EF BF BD, still passes.
    bool validFirst = first.size > 0 && (first.code != text::kReplacement || lower.starts_with("\xEF\xBF\xBD"));
    if (validFirst) add(text::ToUpper(std::string_view(lower).substr(0, first.size)) + lower.substr(first.size));
  }
  return out;
}

base::Result<std::string> build(std::string_view host, const Options& options, std::string_view /*os*/) {
  // A copy, because normalizeFor changes it. The Assembly keeps a reference to it, so it must
  // outlive a.
  Options o = options;
  if (auto s = normalizeFor(o); !s) return base::Fail(s.error());
  auto decoded = decodeObject(host);
  if (!decoded) return base::Fail(decoded.error());
  auto top = pickTop(*decoded);
  if (!top) return base::Fail(top.error());

  Assembly a{.o = o, .top = std::move(*top)};
  if (auto s = readTemplate(a); !s) return base::Fail(s.error());
  // Runs before any local outbound is added, so only the template's outbounds can become the main
  // exit.
  a.main = mainExit(a.outbounds, a.routing);
  a.bridge = bridgeOn(a);
  addLocalOutbounds(a);

  json::Array ruleList = rules(a);
  setFold(a.routing, "rules", std::move(ruleList));
  setFold(a.top, "outbounds", std::move(a.outbounds));
  json::Array in = inbounds(o);
  if (a.bridge) in.push_back(gameInbound(o));
  // Append makes no duplicate here, because pickTop leaves the template's inbounds out; the log
  // and api sections rely on the same.
  a.top.Append("inbounds", std::move(in));
  setFold(a.top, "routing", std::move(a.routing));

  if (o.DNSHijack && a.tun()) addHijackDNS(a.top);
  if (!o.ServerHosts.empty()) addHosts(a);
  a.top.Append("log", logSection(o));
  if (o.StatsAPIPort >= 1) addStatsAPI(a);
  return json::Write(json::Value(std::move(a.top)), json::kCoreConfig);
}

base::Result<std::string> Build(std::string_view host, const Options& options) {
  return build(host, options, "windows");
}

base::Result<std::vector<std::string>> ServerDomains(std::string_view host) {
  auto decoded = decodeObject(host);
  if (!decoded) return base::Fail(decoded.error());
  auto top = pickTop(*decoded);
  if (!top) return base::Fail(top.error());
  std::set<std::string> names;
  // A host without outbounds gives an empty list here, where readTemplate() fails.
  if (const json::Value* outs = top->FindExact("outbounds"); outs && outs->IsArray()) {
    for (const json::Value& v : *outs->AsArray()) {
      const json::Object* ob = v.AsObject();
      if (!ob || IsLocalProtocol(protocolOf(*ob))) continue;
      for (std::string& n : serverAddrs(v)) names.insert(std::move(n));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace xcfg
