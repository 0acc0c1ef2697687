// Tests of the option defaults and checks.
#include "core/xcfg/normalize.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace xcfg {
namespace {

// Zero and empty option fields count as not set, so a default-constructed record shows each
// default in turn. normalizeFor works in place, which is why the expectations read the record that
// was passed in.
TEST(Normalize, ZeroOptionsTakeTheDefaults) {
  Options o;
  ASSERT_TRUE(normalizeFor(o));
  EXPECT_EQ(o.Mode, "tun");
  EXPECT_EQ(o.TunName, "Orvanta VPN");
  EXPECT_EQ(o.MTU, 1500);
  EXPECT_EQ(o.TunGateway, "10.183.236.1/30");
  EXPECT_EQ(o.TunGateway6, "fd3c:5e9b:41d7::1/126");
  EXPECT_EQ(o.TunDNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(o.SocksPort, 10808);
  EXPECT_EQ(o.HTTPPort, 10809);
  EXPECT_EQ(o.LogLevel, "warning");
  EXPECT_EQ(o.GameRoute, "direct");

  Options hijack{.DNSHijack = true};
  ASSERT_TRUE(normalizeFor(hijack));
  EXPECT_EQ(hijack.TunDNS, std::vector<std::string>{"10.183.236.2"});

  // Surrounding spaces are cut from DNS entries, and the log level is trimmed and lower-cased
  // before it is checked, so " INFO " is accepted as "info".
  Options spaced{.TunDNS = {" 8.8.4.4 "}, .LogLevel = " INFO "};
  ASSERT_TRUE(normalizeFor(spaced));
  EXPECT_EQ(spaced.TunDNS, std::vector<std::string>{"8.8.4.4"});
  EXPECT_EQ(spaced.LogLevel, "info");
}

// The peer is seen here through TunDNS, since DNSHijack with an empty list writes the peer's
// address there.
TEST(Normalize, PeerAddressStaysInsideTheSubnet) {
  // .2/30 is the peer's own slot: its peer is .1, since .3 is the broadcast address.
  Options below{.TunGateway = "10.0.0.2/30", .DNSHijack = true};
  ASSERT_TRUE(normalizeFor(below));
  EXPECT_EQ(below.TunDNS, std::vector<std::string>{"10.0.0.1"});
  Options wide{.TunGateway = "10.0.0.255/8", .DNSHijack = true};
  ASSERT_TRUE(normalizeFor(wide));
  EXPECT_EQ(wide.TunDNS, std::vector<std::string>{"10.0.1.0"});
}

// One row of the table below: a change made to fresh default options, and the exact error text
// expected from normalizeFor.
struct Refusal {
  const char* name;
  std::function<void(Options&)> change;
  const char* message;  // empty: accepted
};

// Each row breaks one rule while the other fields keep their defaults, so the message names the
// check under test. Error texts are compared whole, including the quoted input, and a changed
// wording in normalizeFor has to be changed here too.
TEST(Normalize, EachCheckGivesItsMessage) {
  // The two accounts have different ports so that rows using both do not trip the check for a port
  // taken twice. Rows that need a broken account copy one of these and spoil a single field.
  const SocksAccount bridge{.Port = 20001, .User = "u", .Pass = "p"};
  const SocksAccount fallback{.Port = 20002, .User = "u", .Pass = "p"};
  // Limits are tested from both sides: MTU 575 and 9001 fail, 576 and 9000 pass. Some checks
  // depend on the mode: SocksPort 70000 passes in the default tun mode and fails in proxy mode,
  // while a control character in TunName fails in tun mode and passes in proxy mode.
  const std::vector<Refusal> cases = {
      {"mode", [](Options& o) { o.Mode = "Tun"; }, "xcfg: неизвестный режим \"Tun\""},
      {"tun name control", [](Options& o) { o.TunName = "a\nb"; }, "xcfg: в имени адаптера управляющие символы"},
      {"tun name control in proxy mode", [](Options& o) { o.Mode = "proxy", o.TunName = "a\x7f"; }, ""},
      {"mtu low", [](Options& o) { o.MTU = 575; }, "xcfg: MTU 575 вне 576–9000"},
      {"mtu high", [](Options& o) { o.MTU = 9001; }, "xcfg: MTU 9001 вне 576–9000"},
      {"mtu negative", [](Options& o) { o.MTU = -1; }, "xcfg: MTU -1 вне 576–9000"},
      {"mtu bounds", [](Options& o) { o.MTU = 576; }, ""},
      {"mtu upper bound", [](Options& o) { o.MTU = 9000; }, ""},
      {"gateway /31", [](Options& o) { o.TunGateway = "10.0.0.1/31"; },
       "xcfg: TunGateway \"10.0.0.1/31\" — нужен IPv4 с маской не уже /30"},
      {"gateway /32", [](Options& o) { o.TunGateway = "10.0.0.1/32"; },
       "xcfg: TunGateway \"10.0.0.1/32\" — нужен IPv4 с маской не уже /30"},
      {"gateway /8", [](Options& o) { o.TunGateway = "10.1.2.3/8"; }, ""},
      {"gateway mapped", [](Options& o) { o.TunGateway = "::ffff:10.0.0.1/126"; },
       "xcfg: TunGateway \"::ffff:10.0.0.1/126\" — нужен IPv4 с маской не уже /30"},
      {"gateway6 v4", [](Options& o) { o.TunGateway6 = "10.0.0.1/30"; },
       "xcfg: TunGateway6 \"10.0.0.1/30\" — нужен IPv6 с маской"},
      {"dns v6 quoted as given", [](Options& o) { o.TunDNS = {" ::1"}; },
       "xcfg: DNS адаптера \" ::1\" — нужен IPv4-адрес"},
      {"games only in proxy mode", [](Options& o) { o.Mode = "proxy", o.GamesOnly = true; },
       "xcfg: «только игры» — только TUN, не Android"},
      {"games only, route empty",
       [&](Options& o) { o.GamesOnly = true, o.GameBridge = bridge, o.GameFallback = fallback; },
       "xcfg: «только игры» — нужны мост AmneziaWG, запасной путь и «Игры через VPN», без перехвата DNS"},
      {"games only complete",
       [&](Options& o) { o.GamesOnly = true, o.GameBridge = bridge, o.GameFallback = fallback, o.GameRoute = "vpn"; },
       ""},
      {"socks port in tun mode", [](Options& o) { o.SocksPort = 70000; }, ""},
      {"socks port in proxy mode", [](Options& o) { o.Mode = "proxy", o.SocksPort = 70000; },
       "xcfg: порт socks 70000 вне 1–65535"},
      {"health and stats share a port", [](Options& o) { o.HealthSocksPort = 9090, o.StatsAPIPort = 9090; },
       "xcfg: порт 9090 занят дважды (сторожа и статистики)"},
      {"bridge on the http port",
       [&](Options& o) { o.Mode = "proxy", o.GameBridge = bridge, o.GameBridge->Port = 10809; },
       "xcfg: порт 10809 занят дважды (http и моста AmneziaWG)"},
      {"health user without password", [](Options& o) { o.HealthSocksUser = "u"; },
       "xcfg: логин и пароль socks сторожа — оба по 1–255 байт, без управляющих символов"},
      {"probe without password", [](Options& o) { o.ProbeSocksPort = 9100, o.ProbeSocksUser = "u"; },
       "xcfg: socks проверки — только с логином и паролем"},
      {"probe without user", [](Options& o) { o.ProbeSocksPort = 9100, o.ProbeSocksPass = "p"; },
       "xcfg: логин и пароль socks сторожа — оба по 1–255 байт, без управляющих символов"},
      {"bridge without user", [&](Options& o) { o.GameBridge = bridge, o.GameBridge->User = ""; },
       "xcfg: логин и пароль моста AmneziaWG — оба по 1–255 байт, без управляющих символов"},
      {"bridge password too long",
       [&](Options& o) { o.GameFallback = fallback, o.GameFallback->Pass.assign(256, 'p'); },
       "xcfg: логин и пароль моста AmneziaWG — оба по 1–255 байт, без управляющих символов"},
      {"log level", [](Options& o) { o.LogLevel = "verbose"; }, "xcfg: уровень журнала \"verbose\""},
      {"program control", [](Options& o) { o.GameProcesses = {"a\tb.exe"}; },
       "xcfg: в имени программы управляющие символы"},
      {"game route", [](Options& o) { o.GameRoute = "VPN"; }, "xcfg: неизвестный путь игр \"VPN\""},
      {"server host with a space",
       [](Options& o) {
         // The space makes this an invalid host name, although its address is a good one.
         o.ServerHosts = {{"a b.example", {"192.0.2.1"}}};
       },
       "xcfg: ServerHosts: неверное имя сервера"},
      {"server host address",
       [](Options& o) {
         // The message names a.example for the key A.example, so the name is already lower-cased
         // when its addresses are checked.
         o.ServerHosts = {{"A.example", {"x"}}};
       },
       "xcfg: ServerHosts: у a.example неверный адрес"},
  };
  // A new record for each row keeps one change from leaking into the next.
  for (const Refusal& c : cases) {
    Options o;
    c.change(o);
    auto s = normalizeFor(o);
    // An empty message marks a row that must be accepted. The error is read in the streamed text,
    // which gtest evaluates only when the expectation fails, so a successful status is not asked
    // for its error.
    if (*c.message == 0) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only if the call
      // failed.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.message) << c.name;
    }
  }
}

TEST(Normalize, ProgramListsAndHosts) {
  // "  a.exe" is trimmed to "a.exe" and makes the second entry a repeat, and the empty entry goes.
  // "A.exe" stays, because repeats are compared with case.
  Options o{.BypassProcesses = {"  a.exe", "a.exe", "", "A.exe"}};
  o.ServerHosts = {{"Srv.Example.", {" 192.0.2.1", "::ffff:192.0.2.2", "192.0.2.1", "2001:db8::1"}},
                   {"198.51.100.7", {"192.0.2.3"}},
                   {"v6.example", {"2001:db8::2"}}};
  ASSERT_TRUE(normalizeFor(o));
  EXPECT_EQ(o.BypassProcesses, (std::vector<std::string>{"a.exe", "A.exe"}));
  EXPECT_EQ(o.ServerHosts, (HostMap{{"srv.example", {"192.0.2.1", "192.0.2.2"}}}));
}

TEST(Normalize, GamesOnlyEmptiesBypassAndKeepsEmptyDNS) {
  // GamesOnly is accepted only with both accounts, the "vpn" route and no DNS hijack, in tun mode,
  // which the empty Mode gives. The accounts need different ports, here 1 and 2.
  Options o{.BypassProcesses = {"b.exe"},
            .GameRoute = "vpn",
            .GameBridge = SocksAccount{1, "u", "p"},
            .GameFallback = SocksAccount{2, "u", "p"},
            .GamesOnly = true};
  ASSERT_TRUE(normalizeFor(o));
  // The bypass list was valid but is emptied all the same in this mode.
  EXPECT_TRUE(o.BypassProcesses.empty());
  // Unlike the zero options above, an empty DNS list is not filled with the default resolvers
  // here.
  EXPECT_TRUE(o.TunDNS.empty());
}

}  // namespace
}  // namespace xcfg
