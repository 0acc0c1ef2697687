// Tests of the full configuration: template reading, outbounds, inbounds, rules, DNS, log and statistics.
#include "core/xcfg/build.hpp"

#include <gtest/gtest.h>

#include "core/xcfg/assemble.hpp"
#include "core/xcfg/idle.hpp"
#include "core/xcfg/ownproxy.hpp"
#include "core/xcfg/read.hpp"
#include "core/xcfg/testutil.hpp"

namespace xcfg {
namespace {

using testing::canon;
using testing::parse;
using testing::tagsOf;

// Feeds small host configurations to Build and its helpers and compares the parsed result, section
// by section, with expected JSON. built() returns the parsed configuration and buildError() the
// message, while canon() puts both sides into one form so that spacing and member order do not
// count. Arrays are compared in order, which matters for rules. Some tests call mainExit,
// processNames, field and uniqueTag directly, because their edge cases are easier to show there.
constexpr std::string_view kOneServer = R"({"outbounds": [{"tag": "proxy", "protocol": "vless",
  "settings": {"vnext": [{"address": "srv.example", "port": 443}]}}]})";

// ASSERT macros work only in functions returning void, so a failed build is recorded with EXPECT
// and an empty value is handed back.
json::Value built(std::string_view host, const Options& o = {}) {
  auto text = Build(host, o);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text ? parse(*text) : json::Value();
}

// Success is reported as the text "built", so both outcomes can be compared with one string.
std::string buildError(std::string_view host, const Options& o = {}) {
  auto text = Build(host, o);
  return text ? "built" : text.error().Message();
}

// The reference points into cfg. With a temporary, as in rulesOf(built(host)), it is valid only
// until the end of that full expression. The lookups are unchecked, which holds since build()
// always writes routing.rules.
const json::Value& rulesOf(const json::Value& cfg) { return *cfg.Find("routing")->Find("rules"); }

// The baseline: with default options every value below comes from normalisation or from the
// builder itself.
TEST(Build, OneServerInTunMode) {
  auto text = Build(kOneServer, {});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\n  \"inbounds\": [\n"), std::string::npos) << "sorted and indented by two spaces";
  json::Value cfg = parse(*text);
  // The template's outbounds keep their place at the front, and the added ones follow in the order
  // addLocalOutbounds appends them.
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")), (std::vector<std::string>{"proxy", "kvelo-direct", "kvelo-block"}));
  EXPECT_EQ(canon(cfg.Find("outbounds")->AsArray()->at(1)),
            canon(R"({"tag": "kvelo-direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}})"));
  EXPECT_EQ(tagsOf(*cfg.Find("inbounds")), std::vector<std::string>{"tun-in"});
  EXPECT_EQ(canon(*cfg.Find("inbounds")), canon(R"([{"tag": "tun-in", "protocol": "tun", "settings": {"mtu": 1500,
              "gateway": ["10.183.236.1/30", "fd3c:5e9b:41d7::1/126"], "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"],
              "autoOutboundsInterface": "auto", "name": "Orvanta VPN", "desc": "Orvanta VPN",
              "dns": ["1.1.1.1", "8.8.8.8"]},
              "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}}])"));
  // The template has no rules, so nothing blocks IPv6 yet and the builder's own block is the only
  // rule.
  EXPECT_EQ(canon(rulesOf(cfg)), canon(R"([{"type": "field", "ip": ["::/0"], "outboundTag": "kvelo-block"}])"));
  // With neither DNS hijacking nor server hosts asked for, no dns section is created.
  EXPECT_EQ(cfg.Find("dns"), nullptr);
  EXPECT_EQ(canon(*cfg.Find("log")), canon(R"({"access": "none", "dnsLog": false, "loglevel": "warning"})"));
}

// Both optional inbounds are on here, each with a password, so their order after the socks and
// http pair shows as well.
TEST(Build, ProxyModeAndLocalInbounds) {
  json::Value cfg = built(kOneServer, {.Mode = "proxy",
                                       .HealthSocksPort = 9001,
                                       .HealthSocksUser = "h",
                                       .HealthSocksPass = "hp",
                                       .ProbeSocksPort = 9002,
                                       .ProbeSocksUser = "p",
                                       .ProbeSocksPass = "pp"});
  EXPECT_EQ(tagsOf(*cfg.Find("inbounds")), (std::vector<std::string>{"socks", "http", "health-in", "kvelo-probe-in"}));
  const json::Array& in = *cfg.Find("inbounds")->AsArray();
  EXPECT_EQ(canon(*in[0].Find("settings")), canon(R"({"auth": "noauth", "udp": true})"));
  // No ports were given for these two, so 10808 and 10809 are the defaults.
  EXPECT_EQ(canon(*in[0].Find("port")), "10808");
  EXPECT_EQ(canon(*in[1].Find("port")), "10809");
  EXPECT_EQ(canon(*in[2].Find("settings")),
            canon(R"({"auth": "password", "udp": false, "accounts": [{"user": "h", "pass": "hp"}]})"));
  // Health traffic must leave through the server, whereas whatever enters the probe inbound is
  // sent to the block outbound. Both rules stand before the IPv6 block.
  EXPECT_EQ(canon(rulesOf(cfg)), canon(R"([
    {"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"},
    {"type": "field", "inboundTag": ["kvelo-probe-in"], "outboundTag": "kvelo-block"},
    {"type": "field", "ip": ["::/0"], "outboundTag": "kvelo-block"}])"));

  // A health port without a password gives an open inbound. The mode is the default TUN, so the
  // health inbound is at index 1, right after "tun-in".
  json::Value open = built(kOneServer, {.HealthSocksPort = 9001});
  EXPECT_EQ(canon(*open.Find("inbounds")->AsArray()->at(1).Find("settings")),
            canon(R"({"auth": "noauth", "udp": false})"));
}

TEST(Build, TemplateOutboundsAndTheirTags) {
  // Its own direct counts by protocol alone, a dialer proxy notwithstanding; a non-blackhole kvelo-block forces -2.
  json::Value cfg = built(R"({"outbounds": [
      {"tag": "proxy", "protocol": "trojan", "settings": {"servers": [{"address": "t.example"}]}},
      {"tag": "direct", "protocol": "Freedom", "streamSettings": {"sockopt": {"dialerProxy": "proxy"}}},
      {"tag": "kvelo-block", "protocol": "socks"}]})");
  // "Freedom" is matched without regard to case, so no direct outbound is added. No outbound is
  // tagged "block" and "kvelo-block" is taken, hence the suffix.
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")),
            (std::vector<std::string>{"proxy", "direct", "kvelo-block", "kvelo-block-2"}));
}

// The template's address is written " ::0/0", with a leading space and another spelling of zero,
// and must still be recognised as covering all of IPv6.
TEST(Build, TemplateIPv6BlockIsKeptUnlessOwnRulesComeFirst) {
  constexpr std::string_view host = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
      {"tag": "block", "protocol": "blackhole"}],
    "routing": {"rules": [{"type": "field", "ip": [" ::0/0"], "outboundTag": "block"}]}})";
  EXPECT_EQ(rulesOf(built(host)).AsArray()->size(), 1u);
  // The bypass rule now stands ahead of the template's rules, so the builder's block goes before
  // it. It uses the template's "block" tag, while the direct outbound has to be added.
  json::Value bypass = built(host, {.BypassProcesses = {"app.exe"}});
  EXPECT_EQ(canon(rulesOf(bypass)), canon(R"([
    {"type": "field", "ip": ["::/0"], "outboundTag": "block"},
    {"type": "field", "process": ["app", "App"], "outboundTag": "kvelo-direct"},
    {"type": "field", "ip": [" ::0/0"], "outboundTag": "block"}])"));
}

TEST(Build, DNSHijack) {
  // The template has no "dns-out", so the builder adds the pair: the dns outbound and the loopback
  // it dials through.
  json::Value plain = built(kOneServer, {.DNSHijack = true});
  EXPECT_EQ(tagsOf(*plain.Find("outbounds")),
            (std::vector<std::string>{"proxy", "kvelo-direct", "kvelo-block", "dns-out", "kvelo-dns-loop"}));
  EXPECT_EQ(canon(plain.Find("outbounds")->AsArray()->at(3)), canon(R"({"tag": "dns-out", "protocol": "dns",
      "settings": {"network": "tcp", "address": "1.1.1.1", "port": 53,
                   "rules": [{"action": "hijack", "qType": "1,28"}, {"action": "direct"}]},
      "streamSettings": {"sockopt": {"dialerProxy": "kvelo-dns-loop"}}})"));
  // First in the list because no health, probe or game rule is present to precede it.
  EXPECT_EQ(canon(rulesOf(plain).AsArray()->at(0)),
            canon(R"({"type": "field", "port": "53", "inboundTag": ["tun-in"], "outboundTag": "dns-out"})"));
  EXPECT_EQ(canon(*plain.Find("dns")), canon(R"({"servers": ["1.1.1.1", "8.8.8.8"], "queryStrategy": "UseIPv4"})"));

  // "DNS" in capitals counts as the dns protocol, so the template's outbound is reused and no loop
  // is added.
  json::Value own =
      built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}, {"tag": "dns-out", "protocol": "DNS"}],
      "dns": {"servers": ["9.9.9.9"]}})",
            {.DNSHijack = true});
  EXPECT_EQ(tagsOf(*own.Find("outbounds")),
            (std::vector<std::string>{"proxy", "dns-out", "kvelo-direct", "kvelo-block"}));
  // The template named a server, so neither the default servers nor a query strategy is added.
  EXPECT_EQ(canon(*own.Find("dns")), canon(R"({"servers": ["9.9.9.9"]})"));

  // Here "dns-out" belongs to a socks outbound, which must stay untouched. The builder uses
  // another tag, and the port 53 rule has to follow it.
  json::Value other =
      built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}, {"tag": "dns-out", "protocol": "socks"}]})",
            {.DNSHijack = true});
  EXPECT_EQ(
      tagsOf(*other.Find("outbounds")),
      (std::vector<std::string>{"proxy", "dns-out", "kvelo-direct", "kvelo-block", "kvelo-dns-out", "kvelo-dns-loop"}));
  EXPECT_EQ(*rulesOf(other).AsArray()->at(0).Find("outboundTag")->AsString(), "kvelo-dns-out");

  // Proxy mode has no TUN inbound to hijack from.
  EXPECT_EQ(built(kOneServer, {.Mode = "proxy", .DNSHijack = true}).Find("dns"), nullptr);
}

TEST(Build, ReadingErrors) {
  // The first value decides the message: "[] x" fails as a non-object, although it also has
  // trailing text, while "{} {}" has a valid object and fails on what follows. "Routing" beside
  // "routing" counts as the same section twice. Outbound numbers start at 0, so the 7 in second
  // place is #1.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1]", "xcfg: конфиг хоста — не объект JSON"},
      {"null", "xcfg: конфиг хоста — не объект JSON"},
      {"{\"outbounds\": [", "xcfg: конфиг хоста — не объект JSON"},
      {"[] x", "xcfg: конфиг хоста — не объект JSON"},
      {"{} {}", "xcfg: после конфига хоста лишние данные"},
      {"{}]", "xcfg: после конфига хоста лишние данные"},
      {R"({"Routing": {}, "routing": {}})", "xcfg: поле routing в конфиге хоста дважды"},
      {"{}", "xcfg: в конфиге хоста нет выходов"},
      {R"({"outbounds": []})", "xcfg: в конфиге хоста нет выходов"},
      {R"({"outbounds": {"tag": "proxy"}})", "xcfg: в конфиге хоста нет выходов"},
      {R"({"outbounds": [{"tag": "a"}, 7]})", "xcfg: выход #1 — не объект"},
      {R"({"outbounds": [{"tag": "a"}], "routing": []})", "xcfg: routing шаблона — не объект"},
      {R"({"outbounds": [{"tag": "a"}], "routing": {"rules": {}}})", "xcfg: routing.rules шаблона — не список"},
  };
  for (auto [host, message] : cases) EXPECT_EQ(buildError(host), message) << host;
  // Very deep nesting must come back as an ordinary reading error.
  EXPECT_EQ(buildError(std::string(100000, '[')), "xcfg: конфиг хоста — не объект JSON");
  // White space after the object is not trailing data.
  EXPECT_EQ(buildError("{\"outbounds\": [{\"tag\": \"a\", \"protocol\": \"vless\"}]}  \n\t"), "built");
  // Options are checked before the template is read.
  EXPECT_EQ(buildError("[", {.MTU = 1}), "xcfg: MTU 1 вне 576–9000");
}

// "FakeDNS" is renamed to "fakeDns" and "remarks" passes through, but the template's inbounds, api
// and log are dropped. The inbounds and log seen in the result are the builder's own.
TEST(Build, TemplateSectionsAreTakenUnderCanonicalNamesOnly) {
  json::Value cfg = built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
      "FakeDNS": [{"ipPool": "198.18.0.0/15"}], "Inbounds": [{"tag": "evil", "protocol": "dokodemo-door"}],
      "inbounds": [], "api": {"tag": "x"}, "Log": {"loglevel": "debug"}, "remarks": "r"})");
  const json::Object& top = *cfg.AsObject();
  std::vector<std::string> names;
  for (const json::Entry& e : top) names.push_back(e.name);
  // Sorted so that the comparison does not depend on the order in which the members were written.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fakeDns", "inbounds", "log", "outbounds", "remarks", "routing"}));
  // The template's "Inbounds" must not open a listener, so only the builder's inbound may remain.
  EXPECT_EQ(tagsOf(*cfg.Find("inbounds")), std::vector<std::string>{"tun-in"});
}

TEST(Build, ReverseSettingsAndRuleListsAreReplacedInEverySpelling) {
  // The core takes members in any case; what the builder removes or replaces must go in every spelling.
  json::Value cfg = built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless",
        "settings": {"Reverse": {"tag": "r"}, "reverse": 1, "address": "a.example"},
        "SETTINGS": {"REVERSE": {}, "keep": 1}, "ſettings": {"reverſe": {}}}],
      "routing": {"Rules": [{"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}})");
  // The lookups below are exact because all three spellings of "settings" stay in the outbound,
  // each to be checked by itself.
  const json::Object& ob = *cfg.Find("outbounds")->AsArray()->at(0).AsObject();
  EXPECT_EQ(canon(*ob.FindExact("settings")), canon(R"({"address": "a.example"})"));
  EXPECT_EQ(canon(*ob.FindExact("SETTINGS")), canon(R"({"keep": 1})"));
  EXPECT_EQ(canon(*ob.FindExact("ſettings")), "{}") << "the long s folds to s, as the core matches names";
  const json::Object& routing = *cfg.Find("routing")->AsObject();
  // "Rules" must not survive beside "rules", or the core would find two lists under names it
  // treats as equal.
  EXPECT_EQ(routing.size(), 1u);
  EXPECT_EQ(routing.entries()[0].name, "rules");
  EXPECT_EQ(routing.entries()[0].value.AsArray()->size(), 2u) << "the IPv6 block, then the template's rule";
}

TEST(Build, MainExit) {
  // Joins the member and the tag, so a check shows both which exit was chosen and whether it is an
  // outbound or a balancer.
  auto exitOf = [](std::string_view outbounds, std::string_view routing) {
    json::Value outs = parse(outbounds);
    json::Value r = parse(routing);
    auto e = mainExit(*outs.AsArray(), *r.AsObject());
    return e ? e->member + ":" + e->tag : "none";
  };
  constexpr std::string_view outs = R"([{"tag": "direct", "protocol": "freedom"}, {"tag": "", "protocol": "vless"},
      {"tag": "proxy-a", "protocol": "VLESS"}, {"tag": "proxy-b", "protocol": "trojan"}])";
  // The freedom outbound is local and the next one has an empty tag that no rule could name, so
  // the third is chosen. "VLESS" in capitals does not matter.
  EXPECT_EQ(exitOf(outs, "{}"), "outboundTag:proxy-a");
  // A usable balancer goes before single outbounds. The selector of b0 matches no outbound and the
  // second balancer has no tag, which leaves b1.
  EXPECT_EQ(exitOf(outs, R"({"balancers": [{"tag": "b0", "selector": ["zz"]}, {"tag": "", "selector": ["proxy"]},
      {"tag": "b1", "selector": ["", "proxy"]}]})"),
            "balancerTag:b1");
  // Local protocols never serve as the main exit, and neither does the outbound "x", which names
  // no protocol.
  EXPECT_EQ(exitOf(R"([{"tag": "d", "protocol": "freedom"}, {"tag": "b", "protocol": "blackhole"},
      {"tag": "n", "protocol": "dns"}, {"tag": "l", "protocol": "loopback"}, {"tag": "x"}])",
                   "{}"),
            "none");

  // A template with no server still builds. The health inbound is configured, but its rule has no
  // exit to point at and is left out.
  json::Value cfg = built(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})", {.HealthSocksPort = 9001});
  EXPECT_EQ(canon(rulesOf(cfg)), canon(R"([{"type": "field", "ip": ["::/0"], "outboundTag": "kvelo-block"}])"))
      << "no main exit, no health rule";
}

// The core reads "direct" as freedom and "block" as blackhole: a template that spells its local outbounds so, and
// lists them before the server, still has the server as its exit everywhere the builder looks for one.
TEST(Build, TheCoresOtherNamesForDirectAndBlockAreLocal) {
  // The server is listed last, so code that took "direct" or "Block" for a remote protocol would
  // choose the wrong exit.
  constexpr std::string_view host = R"({"outbounds": [{"tag": "direct", "protocol": "direct"},
      {"tag": "block", "protocol": "Block"}, {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "srv.example", "port": 443}]}}]})";
  json::Value tmpl = parse(host);
  auto exit = mainExit(*tmpl.Find("outbounds")->AsArray(), json::Object());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->tag, "proxy");

  // Adds a game route, so the health rule at the front and the game rule at the back must both
  // find the same exit.
  json::Value cfg = built(host, {.HealthSocksPort = 9001, .GameProcesses = {"game.exe"}, .GameRoute = "vpn"});
  const json::Array& rules = *rulesOf(cfg).AsArray();
  EXPECT_EQ(canon(rules.front()), canon(R"({"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"})"));
  // The template has no rules of its own, so the game rule ends the list. "game.exe" is written as
  // two spellings without the suffix.
  EXPECT_EQ(canon(rules.back()), canon(R"({"type": "field", "process": ["game", "Game"], "outboundTag": "proxy"})"));
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")), (std::vector<std::string>{"direct", "block", "proxy"}))
      << "the template's own direct and block serve, none is added";

  // The user's own proxy takes the server's place and tag, and the two local outbounds pass
  // through unchanged.
  auto own = OwnProxyHost({"socks5", "p.example", 1080}, host);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(canon(*parse(*own).Find("outbounds")), canon(R"([{"tag": "direct", "protocol": "direct"},
      {"tag": "block", "protocol": "Block"},
      {"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "p.example", "port": 1080}]}}])"));

  // The idle configuration drops the server outbound but keeps the template's local ones. With a
  // bridge account given, the game outbound joins them.
  auto idle = buildIdle(host, {}, "windows",
                        {.HealthSocksPort = 9001,
                         .GameProcesses = {"game.exe"},
                         .GameRoute = "vpn",
                         .GameBridge = SocksAccount{20001, "bu", "bp"},
                         .GameFallback = SocksAccount{20002, "fu", "fp"}});
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(tagsOf(*parse(*idle).Find("outbounds")), (std::vector<std::string>{"direct", "block", "kvelo-game"}));
}

TEST(Build, StatsAPIAndLog) {
  // The template sets one statistics flag to false and has members the builder does not know. The
  // flag must become true, and the others must survive, 1.50 included.
  json::Value cfg =
      built(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
      "policy": {"levels": {"0": {"handshake": 4}}, "system": {"statsOutboundDownlink": false, "x": 1.50}}})",
            {.StatsAPIPort = 10085, .LogPath = "C:\\logs\\core.log", .LogLevel = "error", .ConnLog = true});
  EXPECT_EQ(canon(*cfg.Find("api")),
            canon(R"({"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]})"));
  EXPECT_EQ(canon(*cfg.Find("stats")), "{}");
  EXPECT_EQ(canon(*cfg.Find("policy")), canon(R"({"levels": {"0": {"handshake": 4}}, "system": {"x": 1.50,
      "statsInboundUplink": true, "statsInboundDownlink": true, "statsOutboundUplink": true,
      "statsOutboundDownlink": true}})"));
  // The requested "error" level gives way to "info" because connection logging is on.
  EXPECT_EQ(canon(*cfg.Find("log")),
            canon(R"({"access": "", "dnsLog": true, "loglevel": "info", "error": "C:\\logs\\core.log"})"));
  // "debug" already covers more than "info", so it is not lowered.
  EXPECT_EQ(*built(kOneServer, {.LogLevel = "debug", .ConnLog = true}).Find("log")->Find("loglevel")->AsString(),
            "debug");
}

TEST(Build, ServerHostsGoToTheCoreHostsTable) {
  // Each outbound takes a different path: a known name without a strategy, a known name whose
  // strategy is set, and a local outbound whose address is also a known name.
  json::Value cfg = built(R"({"outbounds": [
        {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "Srv.Example."}]}},
        {"tag": "other", "protocol": "vless", "settings": {"address": "o.example"},
         "streamSettings": {"sockopt": {"DomainStrategy": "AsIs"}}},
        {"tag": "direct", "protocol": "freedom", "settings": {"address": "srv.example"}}],
      "dns": {"Hosts": {"FULL:o.example": ["192.0.2.9"]}}})",
                          {.ServerHosts = {{"srv.example", {"192.0.2.1"}}, {"o.example", {"192.0.2.2"}}}});
  const json::Array& outs = *cfg.Find("outbounds")->AsArray();
  // "Srv.Example." matches the key "srv.example" despite its capitals and final dot, and the
  // missing sections are created.
  EXPECT_EQ(canon(*outs[0].Find("streamSettings")), canon(R"({"sockopt": {"domainStrategy": "UseIPv4"}})"));
  // The template's "AsIs" stays, and no second member in another spelling is added beside it.
  EXPECT_EQ(canon(*outs[1].Find("streamSettings")), canon(R"({"sockopt": {"DomainStrategy": "AsIs"}})"));
  EXPECT_EQ(outs[2].Find("streamSettings"), nullptr);
  // Entries go into the existing "Hosts" member. "FULL:o.example" already covers o.example, so the
  // address from the options is not added.
  EXPECT_EQ(canon(*cfg.Find("dns")),
            canon(R"({"Hosts": {"FULL:o.example": ["192.0.2.9"], "srv.example": ["192.0.2.1"]}})"));
}

TEST(Build, ServerDomains) {
  auto names = ServerDomains(R"({"outbounds": [
      {"protocol": "vless", "settings": {"vnext": [{"address": " Srv.EXAMPLE. "}, {"address": "[2001:db8::1]"}]}},
      {"tag": "t", "protocol": "trojan", "settings": {"servers": [{"address": "192.0.2.1"}, {"address": "a.example"}]}},
      {"tag": "w", "protocol": "wireguard", "settings": {"peers": [{"endpoint": "wg.example:51820"}, {"endpoint": "[::1]:1"}]}},
      {"tag": "d", "protocol": "freedom", "settings": {"address": "local.example"}}, 5]})");
  ASSERT_TRUE(names);
  // Names come back in lower case, trimmed of spaces, final dot and port. IP addresses, the
  // freedom outbound and the stray 5 add nothing.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.example", "srv.example", "wg.example"}));
  // Having no outbounds is not an error here, although Build refuses such a host.
  EXPECT_EQ(ServerDomains("{}").value(), std::vector<std::string>{});
  EXPECT_EQ(ServerDomains("{} 1").error().Message(), "xcfg: после конфига хоста лишние данные");
}

TEST(Build, ProcessNames) {
  EXPECT_EQ(processNames({"steam.exe"}), (std::vector<std::string>{"steam", "Steam"}));
  // The capital suffix keeps the full "GAME.EXE" in the list beside the stripped spellings. The
  // second name, "game", adds nothing because its spellings are all there already.
  EXPECT_EQ(processNames({"GAME.EXE", "game"}), (std::vector<std::string>{"GAME.EXE", "GAME", "game", "Game"}));
  // Only the path with a drive letter gets a second spelling; neither path loses its suffix.
  EXPECT_EQ(processNames({"c:\\games\\x.exe", "/opt/y"}),
            (std::vector<std::string>{"c:\\games\\x.exe", "C:\\games\\x.exe", "/opt/y"}));
  // A bare ".exe" is kept whole. The Cyrillic name shows that the first letter is changed as a
  // whole character, not as one byte.
  EXPECT_EQ(processNames({".exe", "Игра.exe"}), (std::vector<std::string>{".exe", "Игра", "игра"}));
}

TEST(Read, FieldAndUniqueTag) {
  json::Value both = parse(R"({"Tag": 1, "tag": 2})");
  // With both spellings present, the value of the exactly matching "tag" is returned.
  EXPECT_EQ(canon(*field(*both.AsObject(), "tag")), "2");
  json::Value upper = parse(R"({"TAG": 3})");
  EXPECT_EQ(canon(*field(*upper.AsObject(), "tag")), "3");
  TagMap tags;
  EXPECT_EQ(uniqueTag(tags, "kvelo-direct"), "kvelo-direct");
  // uniqueTag only proposes a tag and does not enter it, so the test fills the map by hand.
  // Numbering starts at 2, the bare name counting as the first.
  tags["kvelo-direct"] = "x";
  EXPECT_EQ(uniqueTag(tags, "kvelo-direct"), "kvelo-direct-2");
  tags["kvelo-direct-2"] = "x";
  EXPECT_EQ(uniqueTag(tags, "kvelo-direct"), "kvelo-direct-3");
}

}  // namespace
}  // namespace xcfg
