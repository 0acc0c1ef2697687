// Candidate servers: which profiles enter an automatic choice and in which order, travel profiles, exits and the
// endpoints they name, and display names without flags.
#include "service/internal/app/session/candidates.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

CachedProfile prof(std::string id, std::string name, const std::string& config = "{}", bool balancer = false,
                   bool cdn = false) {
  CachedProfile p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Balancer = balancer;
  p.CDN = cdn;
  p.Config = json::Raw::From(config).value();
  return p;
}

std::string ids(const std::vector<CachedProfile>& list) {
  std::string out;
  for (const auto& p : list) out += p.ID;
  return out;
}

std::string vless(const std::string& tag, const std::string& host, const std::string& port = "443") {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":")" + host + R"(","port":)" +
         port + "}]}}";
}

std::string config(std::initializer_list<std::string> outbounds) {
  std::string out = R"({"outbounds":[)";
  bool first = true;
  for (const auto& o : outbounds) {
    out += (first ? "" : ",") + o;
    first = false;
  }
  return out + "]}";
}

TEST(Candidates, AutomaticChoiceInPasses) {
  const std::string two = config({vless("proxy-1", "a.example"), vless("proxy-2", "b.example")});
  std::vector<CachedProfile> list = {
      prof("P", "Обычный"),          prof("T", "✈ Путешествия"),   prof("C", "CDN", "{}", false, true),
      prof("M", "Выбор", two, true), prof("A", "Авто", two, true), prof("L", "авто маленькими", "{}", true),
  };
  EXPECT_EQ(ids(candidates(list, "auto", "")), "AMPL");
  // The last one used comes first whatever its kind; the others never enter a choice.
  EXPECT_EQ(ids(candidates(list, "auto", "C")), "CAMPL");
  EXPECT_EQ(ids(candidates(list, "M", "")), "M");
  EXPECT_EQ(ids(candidates(list, "gone", "")), "");
  EXPECT_EQ(ids(candidates({}, "auto", "")), "");
  EXPECT_EQ(ids(candidates({prof("T", "✈"), prof("C", "x", "{}", false, true)}, "auto", "")), "T");
}

TEST(Candidates, TravelProfiles) {
  EXPECT_TRUE(isTravel(prof("a", "Для Путешествий")));
  EXPECT_TRUE(isTravel(prof("a", "Сервер", R"({"meta":{"serverDescription":"Доступ ИЗ-ЗА ГРАНИЦЫ"}})")));
  EXPECT_FALSE(isTravel(prof("a", "Сервер", R"({"meta":{"serverDescription":7}})")));
  EXPECT_FALSE(isTravel(prof("a", "Сервер")));
}

TEST(Candidates, OutboundsAndTheirEndpoints) {
  // A member of the wrong type makes the whole configuration unreadable.
  EXPECT_TRUE(proxyOutbounds(R"({"outbounds":[{"tag":1,"protocol":"vless"},)" + vless("proxy", "a") + "]}").empty());
  EXPECT_TRUE(proxyOutbounds("not json").empty());

  struct Case {
    std::string port;
    int want;
  } ports[] = {{"443", 443}, {R"("443")", 443}, {"0", 0}, {"70000", 0}, {"-1", 0}, {R"("abc")", 0}};
  for (const auto& c : ports) {
    auto outs = proxyOutbounds(config({vless("proxy", "a.example", c.port)}));
    ASSERT_EQ(outs.size(), 1u) << c.port;
    EXPECT_EQ(outs[0].Endpoint().second, c.want) << c.port;
  }
  auto unreadable = proxyOutbounds(config({vless("proxy", "a.example", R"("abc")")}));
  EXPECT_EQ(unreadable[0].Endpoint().first, "");

  const std::string mixed =
      config({R"({"tag":"direct","protocol":"freedom"})", vless("proxy-a", "a"), vless("proxy-b", "b")});
  EXPECT_EQ(exitOutbounds(mixed).size(), 2u);
  EXPECT_TRUE(multiExit(mixed));
  auto single = exitOutbounds(config({vless("main", "a"), vless("other", "b")}));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].Tag, "main");
}

TEST(Candidates, EndpointsAreNamedAndNeverRepeated) {
  std::vector<CachedProfile> list = {
      prof(
          "B", "🇳🇱 Выбор",
          config({vless("proxy-1", "dup.example"), vless("proxy-2", "two.example"), vless("proxy-3", "three.example")}),
          true),
      prof("S", "Один", config({vless("proxy", "DUP.example")})),
      prof("K", "Киргизия", config({vless("proxy", "kg.example")})),
  };
  list[2].Country = "kg";
  auto eps = endpointsFor(list);
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].Name, "Один");
  EXPECT_EQ(eps[0].Host, "DUP.example");
  EXPECT_EQ(eps[1].Name, "Выбор · выход 1");
  EXPECT_EQ(eps[1].Host, "two.example");
  EXPECT_EQ(eps[2].Name, "Выбор · выход 2");
}

// The running tunnel's servers for the doctor's direct look: a server in Kyrgyzstan, by its country or its name, has
// none, and a balancer's exit at such a server's address is left out.
TEST(Candidates, TunnelEndpointsNeverNameAServerInKyrgyzstan) {
  std::vector<CachedProfile> list = {
      prof("A", "Авто", config({vless("proxy-1", "nl.example"), vless("proxy-2", "Bishkek.example")}), true),
      prof("K", "🇰🇬 Бишкек", config({vless("proxy", "bishkek.example")})),
      prof("C", "Сервер 7", config({vless("proxy", "c.example")})),
  };
  list[2].Country = "KG";
  auto eps = tunnelEndpoints(list[0], list);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].Host, "nl.example");
  EXPECT_TRUE(tunnelEndpoints(list[1], list).empty());
  EXPECT_TRUE(tunnelEndpoints(list[2], list).empty());
  EXPECT_TRUE(endpointsFor({list[1]}).empty());
  // The reachability list of the whole set keeps the balancer's exit at the Kyrgyz address out too.
  auto all = endpointsFor(list);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Host, "nl.example");
}

// The doctor judges a server without TLS by its TCP step: the endpoint says which it is, by the stream's security.
TEST(Candidates, EndpointsSayWhetherTheServerSpeaksTLS) {
  const std::string reality =
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"r.example","port":443}]},)"
      R"("streamSettings":{"security":"reality","realitySettings":{"serverName":"www.example"}}})";
  const std::string shadowsocks =
      R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388}]}})";
  auto eps = endpointsFor({prof("R", "R", config({reality})), prof("S", "S", config({shadowsocks}))});
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_FALSE(eps[0].NoTLS);
  EXPECT_EQ(eps[0].SNI, "www.example");
  EXPECT_TRUE(eps[1].NoTLS);
}

TEST(Candidates, PlainNames) {
  EXPECT_EQ(plainName("🇩🇪  Германия ★\xEF\xB8\x8F"), "Германия ★");
  EXPECT_EQ(plainName("🇩🇪"), "🇩🇪");
}

}  // namespace
}  // namespace app
