// Tests of the idle configuration and the takeover operations.
#include "core/xcfg/idle.hpp"

#include <gtest/gtest.h>

#include "core/xcfg/build.hpp"
#include "core/xcfg/testutil.hpp"

namespace xcfg {
namespace {

using testing::canon;
using testing::parse;
using testing::tagsOf;

Options gamesOnlyOptions() {
  return {.HealthSocksPort = 9001,
          .DNSHijack = true,
          .GameProcesses = {"game.exe"},
          .GameRoute = "vpn",
          .GameDNS = true,
          .GameBridge = SocksAccount{20001, "bu", "bp"},
          .GameFallback = SocksAccount{20002, "fu", "fp"}};
}

constexpr std::string_view kHost = R"({"outbounds": [
    {"tag": "proxy", "protocol": "vless", "settings": {"address": "srv.example"}},
    {"tag": "via", "protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": "proxy"}}},
    {"tag": "via2", "protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": "via"}}},
    {"tag": "direct", "protocol": "freedom"}],
  "routing": {"domainStrategy": "IPIfNonMatch", "balancers": [{"tag": "b", "selector": ["proxy"]}],
    "rules": [{"type": "field", "domain": ["x"], "outboundTag": "via"}, {"type": "field", "network": "tcp,udp",
      "balancerTag": "b"}]}})";

TEST(Idle, KeepsStaticSectionsAndOnlyLocalTraffic) {
  auto full = Build(kHost, gamesOnlyOptions());
  auto idle = buildIdle(kHost, {}, "windows", gamesOnlyOptions());
  ASSERT_TRUE(full && idle) << (idle ? "" : idle.error().Message());
  EXPECT_TRUE(idle->ends_with("}\n"));
  json::Value f = parse(*full), i = parse(*idle);
  for (std::string_view section : {"inbounds", "dns", "log"})
    EXPECT_EQ(canon(*f.Find(section)), canon(*i.Find(section)));
  EXPECT_EQ(tagsOf(*i.Find("outbounds")),
            (std::vector<std::string>{"direct", "kvelo-game", "kvelo-block", "dns-out", "kvelo-dns-loop"}));
  const json::Object& routing = *i.Find("routing")->AsObject();
  EXPECT_EQ(routing.Find("balancers"), nullptr);
  EXPECT_EQ(canon(*routing.Find("domainStrategy")), "\"IPIfNonMatch\"");
  std::vector<std::string> targets;
  for (const json::Value& r : *routing.Find("rules")->AsArray()) targets.push_back(*r.Find("outboundTag")->AsString());
  // health, game inbound, DNS, IPv6 block, the games' private ranges and route, then the catch-all.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"direct", "direct", "dns-out", "kvelo-block", "direct", "kvelo-game", "direct"}));
  EXPECT_EQ(canon(routing.Find("rules")->AsArray()->back()),
            canon(R"({"type": "field", "network": "tcp,udp", "outboundTag": "direct"})"));
  // It can take over the full configuration live: only outbounds and routing differ.
  auto s = NewLiveState(*idle);
  ASSERT_TRUE(s);
  auto plan = PlanLive(*full, *s);
  EXPECT_TRUE(plan) << plan.error().Message();
}

TEST(Idle, DialerChainsAreRemovedWhateverTheirOrder) {
  // Each local outbound dials through the next one, the last through the server: all of them go.
  std::string outs = R"({"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"})";
  constexpr int kChain = 2000;
  for (int i = 0; i < kChain; ++i) {
    std::string via = i + 1 < kChain ? "c" + std::to_string(i + 1) : "proxy";
    outs += R"(, {"tag": "c)" + std::to_string(i) + R"(", "protocol": "freedom",
        "streamSettings": {"sockopt": {"dialerProxy": ")" +
            via + R"("}}})";
  }
  outs += R"(, {"tag": "proxy", "protocol": "vless"})";
  auto idle = idleFrom(R"({"outbounds": [)" + outs + R"(], "routing": {"rules": [
      {"type": "field", "domain": ["x"], "outboundTag": "c0"}]}})",
                       0, false, "");
  ASSERT_TRUE(idle) << idle.error().Message();
  json::Value cfg = parse(*idle);
  EXPECT_EQ(tagsOf(*cfg.Find("outbounds")), (std::vector<std::string>{"direct", "block"}));
  EXPECT_EQ(*cfg.Find("routing")->Find("rules")->AsArray()->at(0).Find("outboundTag")->AsString(), "direct");
}

TEST(Idle, OwnIPv6AndSystemDNS) {
  auto plainIdle = buildIdle(kHost, {}, "windows", gamesOnlyOptions());
  auto tuned = buildIdle(kHost, {.OwnIPv6 = true, .SystemDNS = "192.0.2.53:53"}, "windows", gamesOnlyOptions());
  ASSERT_TRUE(plainIdle && tuned);
  auto targetOf = [](const json::Value& cfg, std::string_view shape) {
    for (const json::Value& r : *cfg.Find("routing")->Find("rules")->AsArray()) {
      if (canon(r).find(shape) != std::string::npos) return *r.Find("outboundTag")->AsString();
    }
    return std::string("none");
  };
  json::Value p = parse(*plainIdle), t = parse(*tuned);
  EXPECT_EQ(targetOf(p, R"("ip":["::/0"],"outboundTag")"), "kvelo-block");
  EXPECT_EQ(targetOf(t, R"("ip":["::/0"],"outboundTag")"), "direct");
  EXPECT_EQ(targetOf(p, R"("port":"53")"), "dns-out");
  EXPECT_EQ(targetOf(t, R"("port":"53")"), "kvelo-dns-sys");
  EXPECT_EQ(tagsOf(*p.Find("outbounds")).back(), "kvelo-dns-loop");
  EXPECT_EQ(canon(t.Find("outbounds")->AsArray()->back()),
            canon(R"({"tag": "kvelo-dns-sys", "protocol": "freedom", "settings": {"redirect": "192.0.2.53:53"}})"));

  // A port written as a number is not the builder's DNS rule.
  constexpr std::string_view full = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
      {"tag": "block", "protocol": "blackhole"}, {"tag": "dns-out", "protocol": "dns"}],
    "routing": {"rules": [{"type": "field", "port": 53, "inboundTag": ["tun-in"], "outboundTag": "dns-out"}]}})";
  auto numeric = idleFrom(full, 0, false, "192.0.2.53:53");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(targetOf(parse(*numeric), R"("port":53)"), "dns-out");
}

TEST(Idle, Refusals) {
  Options proxy = gamesOnlyOptions();
  proxy.Mode = "proxy";
  Options stub = gamesOnlyOptions();
  stub.GamesOnly = true;
  Options noBridge = gamesOnlyOptions();
  noBridge.GameFallback.reset();
  const std::pair<Options, std::string_view> cases[] = {
      {stub, "xcfg: простой строится по шаблону, а не по заглушке (GamesOnly)"},
      {proxy, "xcfg: простой — только режим TUN"},
      {noBridge, "xcfg: у этого шаблона нет моста для игр — простой не строится"},
      {Options{.MTU = 10}, "xcfg: MTU 10 вне 576–9000"},
  };
  for (const auto& [o, message] : cases) EXPECT_EQ(buildIdle(kHost, {}, "windows", o).error().Message(), message);

  const std::pair<std::string_view, std::string_view> fulls[] = {
      {"[]", "xcfg: конфиг не разобран"},
      {R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})", "xcfg: в конфиге нет direct или block"},
      {R"({"outbounds": [{"tag": "d2", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}]})",
       "xcfg: в конфиге нет direct или block"},
      {R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}]})",
       "xcfg: правила конфига не те, что ждали"},
      {R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
          "routing": {"rules": [{}, {}]}})",
       "xcfg: правила конфига не те, что ждали"},
  };
  for (auto [full, message] : fulls) EXPECT_EQ(idleFrom(full, 3, false, "").error().Message(), message) << full;

  // A direct outbound that dials through the server is removed with it, and with it the idle's only way out.
  constexpr std::string_view dialedDirect = R"({"outbounds": [{"tag": "proxy", "protocol": "vless"},
      {"tag": "direct", "protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": "proxy"}}}]})";
  EXPECT_EQ(buildIdle(dialedDirect, {}, "windows", gamesOnlyOptions()).error().Message(),
            "xcfg: в конфиге нет direct или block");
}

TEST(Idle, ObservatoryThatWouldProbeNothingIsRefused) {
  auto withObservatory = [](std::string_view observatory) {
    std::string host(kHost);
    host.insert(1, std::string(R"("Observatory": )") + std::string(observatory) + ",");
    return buildIdle(host, {}, "windows", gamesOnlyOptions());
  };
  EXPECT_EQ(withObservatory(R"({"subjectSelector": ["proxy"]})").error().Message(),
            "xcfg: наблюдатель без enableConcurrency остался бы без выходов — простой не строится");
  EXPECT_FALSE(withObservatory(R"({"subjectSelector": ["proxy"], "enableConcurrency": false})"));
  EXPECT_TRUE(withObservatory(R"({"subjectSelector": ["proxy"], "EnableConcurrency": true})"));
  EXPECT_TRUE(withObservatory(R"({"subjectSelector": ["dire"]})")) << "it still probes direct";
}

TEST(Idle, BalancerOperations) {
  constexpr std::string_view body = R"({"routing": {"rules": [
      {"type": "field", "inboundTag": ["health-in"], "balancerTag": "b1"},
      {"type": "field", "inboundTag": ["health-in"], "balancerTag": "b2"}],
    "balancers": [{"tag": "b1", "selector": ["x"]}, {"tag": "b2", "selector": ["pro", "proxy", 3]},
      {"tag": "b3", "selector": ["", "zz"]}]}})";
  EXPECT_EQ(HealthBalancerSelectors(body), (std::vector<std::string>{"pro", "proxy", ""}));
  EXPECT_TRUE(HealthBalancerSelectors(R"({"routing": {"rules": [
      {"type": "field", "inboundTag": ["health-in"], "balancerTag": "b1"},
      {"type": "field", "inboundTag": ["health-in"], "outboundTag": "proxy"}], "balancers": [{"tag": "b1"}]}})")
                  .empty());
  EXPECT_TRUE(HealthBalancerSelectors("nonsense").empty());

  auto changed = SetFallback(body, "proxy-a");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->balancers, 1) << "b2 matches twice and counts once";
  EXPECT_NE(changed->body.find(R"("fallbackTag":"proxy-a")"), std::string::npos);
  auto none = SetFallback(body, "other");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->balancers, 0);
  EXPECT_EQ(SetFallback("null", "x").error().Message(), "xcfg: правила не разобраны");

  EXPECT_EQ(OutboundTagForDomain(kHost, "SRV.example"), "proxy");
  EXPECT_EQ(OutboundTagForDomain(R"({"outbounds": [{"tag": "p", "protocol": "vless",
      "settings": {"address": "192.0.2.1"}}]})",
                                 "192.0.2.1"),
            "");
  EXPECT_EQ(OutboundTagForDomain("{", "srv.example"), "");

  auto s = NewLiveState(R"({"outbounds": [{"tag": "proxy"}], "routing": {"rules": [
      {"type": "field", "inboundTag": ["kvelo-probe-in"], "balancerTag": "b"}]}})");
  ASSERT_TRUE(s);
  auto probe = ProbeRoutingTo("direct", *s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(canon(*probe), canon(R"({"routing": {"rules": [
      {"type": "field", "inboundTag": ["kvelo-probe-in"], "outboundTag": "direct"}]}})"));
  EXPECT_EQ(*LiveReason(ProbeRoutingTo("", *s).error()), "нет выхода для проверки");
}

}  // namespace
}  // namespace xcfg
