// Tests of the own proxy: its checks and both forms of its host configuration.
#include "core/xcfg/ownproxy.hpp"

#include <gtest/gtest.h>

#include "core/xcfg/build.hpp"
#include "core/xcfg/testutil.hpp"

namespace xcfg {
namespace {

using testing::canon;
using testing::parse;
using testing::tagsOf;

// Turns success and failure into one string so that a single table can hold both. User and
// password are left out of it, so the rows about them show only acceptance or the error.
std::string normalized(const OwnProxy& p) {
  auto n = p.Normalize();
  return n ? n->Type + " " + n->Host + ":" + std::to_string(n->Port) : n.error().Message();
}

TEST(OwnProxy, Normalize) {
  // Each letter takes two bytes, so 200 of them are 400 bytes: fewer than 255 characters, yet over
  // the limit, which proves that bytes are counted.
  const std::string cyrillic200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ж";
    return s;
  }();
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 makes 253, the longest name accepted. One more "b" gives a last
  // label of 62, still within the 63 allowed for a label, so that row fails on the total length
  // alone.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::pair<OwnProxy, std::string> cases[] = {
      {{" SOCKS5 ", "Proxy.Example.", 1080}, "socks5 proxy.example:1080"},
      {{"socks4", "p.example", 1080}, "Тип прокси — SOCKS5 или HTTP."},
      {{"http", "  ", 8080}, "Укажите адрес прокси."},
      {{"http", "p.example:8080", 8080}, "Адрес без порта и без «http://»: порт — в отдельном поле."},
      {{"http", "http://p.example", 8080}, "Адрес без порта и без «http://»: порт — в отдельном поле."},
      {{"http", "[::1]", 8080}, "Адрес IPv6 не подходит — укажите имя или IPv4-адрес прокси."},
      {{"http", "::ffff:10.0.0.5", 8080}, "http 10.0.0.5:8080"},
      {{"http", "255.255.255.255", 8080}, "Такой адрес не может быть у прокси."},
      {{"http", "239.1.2.3", 8080}, "Такой адрес не может быть у прокси."},
      {{"http", "0.0.0.0", 8080}, "Такой адрес не может быть у прокси."},
      {{"socks5", "127.0.0.1", 1080}, "socks5 127.0.0.1:1080"},
      {{"socks5", host253, 1080}, "socks5 " + host253 + ":1080"},
      {{"socks5", host253 + "b", 1080}, "Неверный адрес прокси: только латинские буквы, цифры, точки и дефисы."},
      {{"socks5", "-a.example", 1080}, "Неверный адрес прокси: только латинские буквы, цифры, точки и дефисы."},
      {{"socks5", "a-.example", 1080}, "Неверный адрес прокси: только латинские буквы, цифры, точки и дефисы."},
      {{"socks5", "p.example", 0}, "Порт прокси — число от 1 до 65535."},
      {{"socks5", "p.example", 65536}, "Порт прокси — число от 1 до 65535."},
      {{"socks5", "localhost", 10808},
       "Этот порт на 127.0.0.1 занимает сам Orvanta VPN в режиме прокси — укажите порт своего прокси."},
      {{"socks5", "127.0.0.2", 10809},
       "Этот порт на 127.0.0.1 занимает сам Orvanta VPN в режиме прокси — укажите порт своего прокси."},
      {{"socks5", "192.168.1.10", 10808}, "socks5 192.168.1.10:10808"},
      {{"socks5", "p.example", 1080, "user", ""}, "Укажите и логин, и пароль — или оставьте оба поля пустыми."},
      {{"socks5", "p.example", 1080, cyrillic200, "x"}, "Логин и пароль — до 255 знаков, без переводов строки."},
      {{"socks5", "p.example", 1080, "u", "a\nb"}, "Логин и пароль — до 255 знаков, без переводов строки."},
      {{"http", "p.example", 1080, "u:v", "x"}, "В логине HTTP-прокси не может быть двоеточия."},
      {{"socks5", "p.example", 1080, "u:v", "x"}, "socks5 p.example:1080"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(normalized(p), want) << p.Type << " " << p.Host;
}

TEST(OwnProxy, Standalone) {
  // A template of spaces counts as blank and selects the standalone form. The type in capitals
  // shows that OwnProxyHost normalises the record itself.
  auto http = OwnProxyHost({"HTTP", "p.example", 3128}, "  ");
  ASSERT_TRUE(http) << http.error().Message();
  // The result is written as one line, without indentation.
  EXPECT_EQ(http->find('\n'), std::string::npos);
  // Both sides go through canon, so the comparison is between configurations and not between their
  // spelling. The order of the rules inside the array still matters, since the first match wins.
  EXPECT_EQ(canon(*http), canon(R"({"remarks": "Свой прокси",
    "outbounds": [{"tag": "proxy", "protocol": "http", "settings": {"servers": [{"address": "p.example", "port": 3128}]}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
      {"tag": "block", "protocol": "blackhole"}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "ip": ["::/0"], "outboundTag": "block"},
      {"type": "field", "ip": ["10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32"], "outboundTag": "direct"},
      {"type": "field", "network": "udp", "outboundTag": "block"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]},
    "dns": {"servers": ["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"], "queryStrategy": "UseIPv4"}})"));

  auto socks = OwnProxyHost({"socks5", "p.example", 1080, "u", "p"}, "");
  ASSERT_TRUE(socks);
  json::Value s = parse(*socks);
  // Three rules, not four: a SOCKS5 proxy gets no UDP block, so UDP reaches the final rule to the
  // proxy.
  EXPECT_EQ(s.Find("routing")->Find("rules")->AsArray()->size(), 3u);
  // The account appears under users only when it is set; the HTTP case above has no such member at
  // all.
  EXPECT_EQ(canon(*s.Find("outbounds")->AsArray()->at(0).Find("settings")),
            canon(R"({"servers": [{"address": "p.example", "port": 1080, "users": [{"user": "u", "pass": "p"}]}]})"));
  // What the builder makes of it is a valid full configuration.
  EXPECT_TRUE(Build(*socks, {}));
}

TEST(OwnProxy, TemplateKeepsItsRoutes) {
  // The main exit stands second, which is accepted because the outbound before it is a local one.
  // The DNS list mixes the forms the conversion has to tell apart, including a "Port" member in a
  // different case.
  constexpr std::string_view host = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "srv.example"}]},
       "streamSettings": {"security": "reality"}, "mux": {"enabled": true}}],
    "routing": {"rules": [{"type": "field", "ip": ["8.8.8.8", "9.9.9.9"], "port": 53, "network": "udp",
      "outboundTag": "proxy"}]},
    "dns": {"servers": ["8.8.8.8", "9.9.9.9", {"address": "1.1.1.1", "Port": 5353}, "https://dns.example/q",
      {"address": "udp://[2001:db8::1]:53"}, "localhost"]}})";
  auto socks = OwnProxyHost({"socks5", "p.example", 1080}, host);
  ASSERT_TRUE(socks) << socks.error().Message();
  json::Value cfg = parse(*socks);
  // Nothing of the old server survives in the replaced outbound: streamSettings and mux are gone,
  // while its tag and second place remain.
  EXPECT_EQ(canon(*cfg.Find("outbounds")), canon(R"([{"tag": "direct", "protocol": "freedom"},
      {"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "p.example", "port": 1080}]}}])"));
  EXPECT_EQ(canon(*cfg.Find("dns")->Find("servers")), canon(R"(["https://8.8.8.8/dns-query", "tcp://9.9.9.9",
      {"address": "tcp://1.1.1.1:5353"}, "https://dns.example/q", {"address": "tcp://[2001:db8::1]"}, "localhost"])"));
  EXPECT_EQ(canon(*cfg.Find("routing")->Find("rules")), canon(R"([
      {"type": "field", "ip": ["8.8.8.8", "9.9.9.9"], "port": 53, "network": "udp", "outboundTag": "proxy"},
      {"type": "field", "ip": ["8.8.8.8"], "port": "443", "network": "tcp", "outboundTag": "proxy"}])"));
  EXPECT_EQ(*cfg.Find("remarks")->AsString(), "Свой прокси");

  // An HTTP proxy blocks QUIC, after the template's own IPv6 block; a missing blackhole is added.
  constexpr std::string_view blocked = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
      {"tag": "kvelo-block", "protocol": "freedom"}, {"tag": "deny", "protocol": "blackhole"}],
    "routing": {"rules": [{"type": "field", "ip": ["::/0"], "outboundTag": "deny"}]}})";
  // The existing blackhole "deny" is reused. The outbound tagged "kvelo-block" is a freedom one,
  // so its name does not make it a target for the block.
  json::Value h = parse(*OwnProxyHost({"http", "p.example", 3128}, blocked));
  // Index 1, because the template's IPv6 block keeps index 0.
  EXPECT_EQ(canon(h.Find("routing")->Find("rules")->AsArray()->at(1)),
            canon(R"({"type": "field", "network": "udp", "port": "443", "outboundTag": "deny"})"));
  // This template has neither a blackhole nor routing, and the preferred tag is taken by an
  // outbound of another protocol. A blackhole with a numbered tag and the rule list itself have to
  // be created.
  json::Value added = parse(*OwnProxyHost({"http", "p.example", 3128},
                                          R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
                                              {"tag": "kvelo-block", "protocol": "freedom"}]})"));
  // The added blackhole comes last, so the proxy remains the first outbound and with it the
  // default exit.
  EXPECT_EQ(tagsOf(*added.Find("outbounds")), (std::vector<std::string>{"proxy", "kvelo-block", "kvelo-block-2"}));
  EXPECT_EQ(canon(*added.Find("routing")->Find("rules")),
            canon(R"([{"type": "field", "network": "udp", "port": "443", "outboundTag": "kvelo-block-2"}])"));
}

// A template without DNS servers: the own proxy's configuration names the full build's servers itself, over
// DNS-over-HTTPS, so that the build adds no plain UDP ones that an HTTP proxy cannot carry.
TEST(OwnProxy, ATemplateWithoutDNSGetsServersThatPassTheProxy) {
  auto host = OwnProxyHost({"http", "p.example", 3128}, R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}]})");
  ASSERT_TRUE(host) << host.error().Message();
  json::Value own = parse(*host);
  ASSERT_TRUE(own.Find("dns"));
  EXPECT_EQ(canon(*own.Find("dns")), canon(R"({"servers": ["https://1.1.1.1/dns-query",
      "https://8.8.8.8/dns-query"], "queryStrategy": "UseIPv4"})"));
  // DNSHijack is switched on to show that the full build keeps the two servers named in the host
  // configuration under that option as well.
  auto full = Build(*host, {.DNSHijack = true});
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(canon(*parse(*full).Find("dns")->Find("servers")),
            canon(R"(["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"));
}

// Each template is refused for a reason of its own, by the check alone and by the conversion.
TEST(OwnProxy, TemplatesThatCannotTakeIt) {
  // The selector "prox" is a prefix of the tag "proxy", which makes the balancer cover the server.
  // In the second row the first outbound is a server without a tag, so unmatched traffic would
  // still leave through it after the main exit was replaced.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
          "routing": {"balancers": [{"tag": "b", "selector": ["prox"]}]}})",
       "У этого сервера маршруты идут через несколько серверов сразу — выберите обычный сервер."},
      {R"({"outbounds": [{"protocol": "vless"}, {"tag": "proxy", "protocol": "vless"}]})",
       "У этого сервера маршруты устроены иначе — выберите другой сервер."},
      {R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})",
       "У этого сервера нет выхода к серверу — выберите другой."},
      {R"({"outbounds": [{"tag": "p", "protocol": "vless"}], "routing": {"rules": 1}})",
       "xcfg: routing.rules шаблона — не список"},
      {R"({"outbounds": [1]})", "xcfg: выход #0 — не объект"},
      {"[]", "xcfg: конфиг хоста — не объект JSON"},
  };
  // The proxy given to OwnProxyHost is valid, so its error can come only from the template and
  // must equal the one from OwnProxyRoutable.
  for (auto [host, message] : cases) {
    auto routable = OwnProxyRoutable(host);
    ASSERT_FALSE(routable) << host;
    EXPECT_EQ(routable.error().Message(), message);
    EXPECT_EQ(OwnProxyHost({"socks5", "p.example", 1080}, host).error().Message(), message);
  }
  // A null routing counts as absent and does not make the template unusable.
  EXPECT_TRUE(OwnProxyRoutable(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}], "routing": null})"));
  auto balancer = OwnProxyRoutable(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}],
      "routing": {"balancers": [{"tag": "b", "selector": ["prox"]}]}})");
  // Callers recognise the balancer case by its kind, so the kind is checked apart from the text
  // compared above.
  EXPECT_TRUE(balancer.error().Is(kMainBalancer));
}

}  // namespace
}  // namespace xcfg
