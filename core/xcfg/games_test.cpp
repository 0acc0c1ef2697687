// Tests of game routing: the bridge, game rules, home-country exits, games-only mode and the game DNS.
#include <gtest/gtest.h>

#include "core/xcfg/build.hpp"
#include "core/xcfg/testutil.hpp"

namespace xcfg {
namespace {

using testing::canon;
using testing::parse;
using testing::tagsOf;

// The two accounts differ in port, user and password, so an expectation fails if the outbound and
// the inbound are swapped.
const SocksAccount kBridge{.Port = 20001, .User = "bu", .Pass = "bp"};
const SocksAccount kFallback{.Port = 20002, .User = "fu", .Pass = "fp"};

// The smallest set of options that turns the bridge on: one game, the VPN route and both accounts.
// Tests change single fields from here to see what each condition does.
Options gamesVPN() {
  return {.GameProcesses = {"game.exe"}, .GameRoute = "vpn", .GameBridge = kBridge, .GameFallback = kFallback};
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A failed build
// is reported with its message and gives a null value.
json::Value built(std::string_view host, const Options& o) {
  auto text = Build(host, o);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text ? parse(*text) : json::Value();
}

// Returns a reference into cfg, so the configuration must be held in a variable that outlives its
// use. It expects routing and rules to exist.
const json::Value& rulesOf(const json::Value& cfg) { return *cfg.Find("routing")->Find("rules"); }

// Has a direct outbound but no block one, which is why the built configuration keeps "direct" and
// gains "kvelo-block".
constexpr std::string_view kServer = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
    {"tag": "direct", "protocol": "freedom"}]})";

TEST(Games, BridgeCarriesTheGames) {
  Options o = gamesVPN();
  // Only DIRECT is known, so the home rule below lists geoip:direct and omits geoip:whitelist.
  o.GeoIP = {"DIRECT"};
  auto text = Build(kServer, o);
  ASSERT_TRUE(text);
  json::Value cfg = parse(*text);
  EXPECT_TRUE(UsesGameBridge(*text));
  // The order matters as well: the template's outbounds keep their places at the front and the
  // added ones follow.
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")), (std::vector<std::string>{"proxy", "direct", "kvelo-game", "kvelo-block"}));
  EXPECT_EQ(canon(cfg.Find("outbounds")->AsArray()->at(2)), canon(R"({"tag": "kvelo-game", "protocol": "socks",
      "settings": {"address": "127.0.0.1", "port": 20001, "user": "bu", "pass": "bp"}})"));
  EXPECT_EQ(canon(cfg.Find("inbounds")->AsArray()->back()), canon(R"({"tag": "kvelo-game-in", "listen": "127.0.0.1",
      "port": 20002, "protocol": "socks",
      "settings": {"auth": "password", "udp": true, "accounts": [{"user": "fu", "pass": "fp"}]}})"));
  // The whole list is compared because the first matching rule decides. The fallback rule leads,
  // so traffic returning through it goes to the proxy and cannot be sent into the bridge again.
  // The private and home exceptions precede the game route, which would otherwise swallow them.
  // "game.exe" becomes the names "game" and "Game".
  EXPECT_EQ(canon(rulesOf(cfg)), canon(R"([
    {"type": "field", "inboundTag": ["kvelo-game-in"], "outboundTag": "proxy"},
    {"type": "field", "ip": ["::/0"], "outboundTag": "kvelo-block"},
    {"type": "field", "ip": ["10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32"], "process": ["game", "Game"], "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:direct"], "process": ["game", "Game"], "outboundTag": "direct"},
    {"type": "field", "process": ["game", "Game"], "outboundTag": "kvelo-game"}])"));
}

TEST(Games, WithoutABridgeTheGamesTakeTheMainExit) {
  // "Tag" and "travel" are spelled in a different case from the code's "tag" and "TRAVEL", so this
  // also checks that both are matched regardless of case.
  constexpr std::string_view travel = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
      "routing": {"balancers": [{"Tag": "travel", "selector": ["proxy"]}]}})";
  EXPECT_TRUE(TravelHost(travel));
  EXPECT_FALSE(TravelHost(kServer));
  // Both accounts are set here, so the travel balancer alone is what keeps the bridge off.
  auto text = Build(travel, gamesVPN());
  ASSERT_TRUE(text);
  EXPECT_FALSE(UsesGameBridge(*text));
  json::Value cfg = parse(*text);
  EXPECT_EQ(tagsOf(*cfg.Find("inbounds")), std::vector<std::string>{"tun-in"});
  const json::Array& rules = *rulesOf(cfg).AsArray();
  ASSERT_EQ(rules.size(), 3u) << "IPv6 block, private ranges, route; no home-country rules";
  // The main exit of this template is a balancer, so the route carries a balancerTag and no
  // outboundTag.
  EXPECT_EQ(canon(rules[2]), canon(R"({"type": "field", "process": ["game", "Game"], "balancerTag": "travel"})"));

  Options noFallback = gamesVPN();
  // One missing account is enough to lose the bridge, even with an ordinary template. The games
  // then go to the proxy outbound by name.
  noFallback.GameFallback.reset();
  json::Value plain = built(kServer, noFallback);
  EXPECT_EQ(canon(rulesOf(plain).AsArray()->back()),
            canon(R"({"type": "field", "process": ["game", "Game"], "outboundTag": "proxy"})"));
}

TEST(Games, DirectRouteJoinsTheBypassList) {
  // No GameRoute is given, and the games are expected to go direct in that case.
  json::Value cfg = built(kServer, {.BypassProcesses = {"tool.exe"}, .GameProcesses = {"game.exe"}});
  const json::Array& rules = *rulesOf(cfg).AsArray();
  ASSERT_EQ(rules.size(), 3u);
  // The private ranges get their own rule for the games alone; the bypassed tool is not part of
  // it.
  EXPECT_EQ(canon(*rules[1].Find("process")), canon(R"(["game", "Game"])"));
  // Games come first and bypassed programs second, all in one rule.
  EXPECT_EQ(canon(rules[2]),
            canon(R"({"type": "field", "process": ["game", "Game", "tool", "Tool"], "outboundTag": "direct"})"));
}

TEST(Games, HomeCountryExitsFollowTheTemplate) {
  // Each case gives the template's rules and the known geo categories, and names the lists
  // expected in the game rules.
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> geo;
    const char* ips;      // "" when there is no such rule
    const char* domains;  // likewise
  };
  // In "elsewhere" DIRECT is known, yet a plain entry sent to the proxy cancels the exit. In
  // "negated" and "three flips" GeoIP is empty, and the mention in a rule is what makes the
  // category usable. In "domains" the repeated "x" appears once; "z" is refused for its network
  // condition, "w" because its outbound redirects, and "v" because its outbound dials through the
  // proxy.
  const Case cases[] = {
      {"elsewhere", R"([{"ip": ["geoip:direct"], "outboundTag": "proxy"}])", {"DIRECT"}, "", ""},
      {"negated", R"([{"ip": ["!geoip:direct"], "outboundTag": "proxy"}])", {}, R"(["geoip:direct"])", ""},
      {"to direct", R"([{"ip": ["geoip:whitelist"], "outboundTag": "direct"}])", {}, R"(["geoip:whitelist"])", ""},
      {"three flips", R"([{"ip": ["!!geoip:!whitelist"], "outboundTag": "proxy"}])", {}, R"(["geoip:whitelist"])", ""},
      {"geo file only", "[]", {"DIRECT"}, R"(["geoip:direct"])", ""},
      {"domains",
       R"([{"type": "field", "domain": ["domain:ru", "x"], "outboundTag": "direct"},
          {"domains": ["x", "y"], "outboundTag": "direct"}, {"domain": ["z"], "network": "tcp", "outboundTag": "direct"},
          {"domain": ["w"], "outboundTag": "redir"}, {"domain": ["v"], "outboundTag": "dialed"}])",
       {},
       "",
       R"(["domain:ru", "x", "y"])"},
  };
  for (const Case& c : cases) {
    // All cases share four outbounds, three of them freedom, of which only "direct" is a plain way
    // out.
    std::string host = std::string(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
        {"tag": "direct", "protocol": "freedom"},
        {"tag": "redir", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:53"}},
        {"tag": "dialed", "protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": "proxy"}}}],
        "routing": {"rules": )") +
                       c.rules + "}}";
    Options o = gamesVPN();
    o.GeoIP = {c.geo.begin(), c.geo.end()};
    json::Value cfg = built(host, o);
    std::string ips, domains;
    for (const json::Value& r : *rulesOf(cfg).AsArray()) {
      // The process member tells the generated game rules from the template's own, which also
      // appear in the result and have none here.
      if (!r.Find("process")) continue;
      if (const json::Value* d = r.Find("domain")) domains = canon(*d);
      const json::Value* ip = r.Find("ip");
      // The private-range rule also has "ip" and "process", so the search for "geoip" keeps it
      // from being taken for the home rule.
      if (ip && canon(*ip).find("geoip") != std::string::npos) ips = canon(*ip);
    }
    // A rule that was not found leaves its string empty, so the absence of a rule is checked as
    // strictly as its contents.
    EXPECT_EQ(ips, *c.ips ? canon(c.ips) : "") << c.name;
    EXPECT_EQ(domains, *c.domains ? canon(c.domains) : "") << c.name;
  }
}

TEST(Games, GamesOnlyCarriesNothingButTheGames) {
  Options o = gamesVPN();
  o.GamesOnly = true;
  o.GeoIP = {"DIRECT", "WHITELIST"};
  // The template has no proxy, hence no main exit; the bridge is allowed here through GamesOnly.
  json::Value cfg =
      built(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
      "routing": {"rules": [{"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]}})",
            o);
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")),
            (std::vector<std::string>{"direct", "block", "kvelo-game", "dns-out", "kvelo-dns-loop"}));
  // Reduces each rule to "what->where" so that the order can be read at a glance. The checks run
  // from the most telling member down: a rule with neither an inbound, a domain nor an address
  // counts as "route".
  std::vector<std::string> shape;
  for (const json::Value& r : *rulesOf(cfg).AsArray()) {
    std::string s = r.Find("inboundTag") ? "fallback"
                    : r.Find("domain")   ? "domains"
                    : r.Find("ip")       ? canon(*r.Find("ip"))
                                         : "route";
    shape.push_back(s + "->" + *r.Find("outboundTag")->AsString());
  }
  // Compared with the ordinary mode, the fallback goes direct and IPv6 goes direct for the games,
  // with no block rule. The closing "route->direct" is the template's own tcp,udp rule, which
  // takes what the games leave.
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "fallback->direct",
                       canon(R"(["10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12",
                                "192.168.0.0/16","224.0.0.0/4","255.255.255.255/32"])") +
                           "->direct",
                       R"(["geoip:direct","geoip:whitelist"]->direct)",
                       "domains->direct",
                       R"(["::/0"]->direct)",
                       "route->kvelo-game",
                       "route->direct",
                   }));
  // The shape above records only that a domain rule exists, so its contents are checked here. The
  // template names no domains, so these are the fixed ones.
  EXPECT_EQ(canon(*rulesOf(cfg).AsArray()->at(3).Find("domain")),
            canon(R"(["domain:ru", "domain:su", "domain:xn--p1ai"])"));
  EXPECT_EQ(tagsOf(*cfg.Find("inbounds")), (std::vector<std::string>{"tun-in", "kvelo-game-in"}));
  // In this mode the TUN inbound must not set a DNS server for the system.
  EXPECT_EQ(cfg.Find("inbounds")->AsArray()->at(0).Find("settings")->Find("dns"), nullptr);
}

// Games routed directly ask the game DNS themselves; the core's own servers stay as they are for every other
// program, whose lookups so never leave past the tunnel.
TEST(Games, GameDNSServesTheGamesAlone) {
  Options o{.DNSHijack = true, .BypassProcesses = {"tool.exe"}, .GameProcesses = {"game.exe"}, .GameDNS = true};
  // "Servers" is capitalised and mixes objects with strings; the section must come through exactly
  // as written.
  constexpr std::string_view withDNS = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
      "dns": {"Servers": [{"address": "10.0.0.1", "domains": ["corp"]}, "1.1.1.1"]}})";
  json::Value cfg = built(withDNS, o);
  EXPECT_EQ(canon(*cfg.Find("dns")),
            canon(R"({"Servers": [{"address": "10.0.0.1", "domains": ["corp"]}, "1.1.1.1"]})"));
  // Without a dns section the build supplies a default one, and the game DNS must not appear there
  // either.
  json::Value fresh = built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}]})", o);
  EXPECT_EQ(canon(*fresh.Find("dns")), canon(R"({"queryStrategy": "UseIPv4", "servers": ["1.1.1.1", "8.8.8.8"]})"));

  EXPECT_EQ(canon(cfg.Find("outbounds")->AsArray()->back()), canon(R"({"tag": "kvelo-dns-game",
      "protocol": "freedom", "settings": {"redirect": "77.88.8.8:53"}})"));
  const json::Array& rules = *rulesOf(cfg).AsArray();
  ASSERT_GE(rules.size(), 3u);
  // Must come before the next rule, which matches the same port and inbound without naming a
  // program and would take the games' queries too.
  EXPECT_EQ(canon(rules[0]), canon(R"({"type": "field", "port": "53", "inboundTag": ["tun-in"],
      "process": ["game", "Game"], "outboundTag": "kvelo-dns-game"})"));
  EXPECT_EQ(canon(rules[1]),
            canon(R"({"type": "field", "port": "53", "inboundTag": ["tun-in"], "outboundTag": "dns-out"})"))
      << "every other program's lookups go to the core's own servers";
  // The template has no direct outbound, so the added "kvelo-direct" is the target.
  EXPECT_EQ(
      canon(rules[2]),
      canon(R"({"type": "field", "ip": ["77.88.8.8", "77.88.8.1"], "outboundTag": "kvelo-direct", "port": "53"})"));

  // Games through the VPN, or no game programs: no game DNS at all.
  o.GameRoute = "vpn";
  // The last outbound would be "kvelo-dns-game" if the game DNS were still in use.
  EXPECT_EQ(tagsOf(*built(withDNS, o).Find("outbounds")).back(), "kvelo-dns-loop");
}

TEST(Games, UsesGameBridgeReadsOnlyTagsAndWholeLists) {
  // The first two lines differ only in the extra "tun-in": a list shared with another inbound does
  // not count.
  EXPECT_FALSE(UsesGameBridge(R"({"routing": {"rules": [{"inboundTag": ["kvelo-game-in", "tun-in"]}]}})"));
  EXPECT_TRUE(UsesGameBridge(R"({"routing": {"rules": [{"inboundTag": ["kvelo-game-in"]}]}})"));
  EXPECT_TRUE(UsesGameBridge(R"({"inbounds": [{"tag": "kvelo-game-in"}]})"));
  // The inbound alone would give true, as the line above shows, but a routing member of the wrong
  // type voids the answer.
  EXPECT_FALSE(UsesGameBridge(R"({"inbounds": [{"tag": "kvelo-game-in"}], "routing": []})"));
  EXPECT_FALSE(UsesGameBridge("not json"));
}

}  // namespace
}  // namespace xcfg
