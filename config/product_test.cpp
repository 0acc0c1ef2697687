// The product configuration: the committed files pass every rule, and the rules catch what they are for.
#include "config/product.hpp"

#include <gtest/gtest.h>

namespace product {
namespace committed {
extern const char kProduct[];
extern const char kLab[];
}  // namespace committed
namespace {

TEST(Product, CommittedConfigurationsAreValid) {
  auto release = Parse(committed::kProduct);
  ASSERT_TRUE(release) << release.error().Message();
  auto lab = Parse(committed::kLab);
  ASSERT_TRUE(lab) << lab.error().Message();
  EXPECT_EQ(lab->apiBase, "https://api.orvanta.test/client/v1");
  EXPECT_EQ(release->version, lab->version);

  // The placeholder file says what a release must still replace; the lab's hosts are not placeholders.
  EXPECT_EQ(
      Placeholders(*release),
      (std::vector<std::string>{"apiBase", "pairBase", "web.app", "web.site", "cabinetHosts", "webHosts",
                                "supportHandle", "botHandle", "mirrors.client", "mirrors.doctor", "ownDomains",
                                "gameDnsServers", "gameServers", "ownServer.host", "ownServer.ipv4", "updateKeys"}));
  EXPECT_EQ(Placeholders(*lab), (std::vector<std::string>{"gameDnsServers", "gameServers", "ownServer.ipv4"}));

  EXPECT_EQ(Get().version, "0.4.8");
  EXPECT_TRUE(Check(Get()));
}

TEST(Product, ChecksEveryRule) {
  const Product good = *Parse(committed::kLab);
  struct Case {
    const char* field;
    void (*spoil)(Product&);
  } cases[] = {
      {"version", [](Product& p) { p.version = "0.4"; }},
      {"appId", [](Product& p) { p.appId = "Orvanta VPN"; }},
      {"apiBase", [](Product& p) { p.apiBase = "http://api.orvanta.test/client/v1"; }},
      {"apiBase", [](Product& p) { p.apiBase = "https://api.orvanta.test/"; }},
      {"pairBase", [](Product& p) { p.pairBase = "https://user@pair.orvanta.test/"; }},
      {"cabinetHosts", [](Product& p) { p.cabinetHosts.pop_back(); }},
      {"webHosts", [](Product& p) { p.webHosts[0] = "WWW.orvanta.test"; }},
      {"supportHandle", [](Product& p) { p.supportHandle = "support"; }},
      {"botHandle", [](Product& p) { p.botHandle = "bot"; }},
      {"mirrors.client", [](Product& p) { p.mirrors.client[1] = "https://mirror2.orvanta.test/client/update"; }},
      {"mirrors.doctor", [](Product& p) { p.mirrors.doctor[0] = p.mirrors.client[0]; }},
      {"updateKeys", [](Product& p) { p.updateKeys[1] = "AAAA"; }},
      {"ownDomains", [](Product& p) { p.ownDomains.push_back("third.test"); }},
      {"gameDnsServers", [](Product& p) { p.gameDnsServers[0] = "203.0.113.256"; }},
      {"ownServer.host", [](Product& p) { p.ownServer.host = "https://vpn.orvanta.test/"; }},
      {"ownServer.ipv4", [](Product& p) { p.ownServer.ipv4.pop_back(); }},
      {"ownServer.ipv4", [](Product& p) { p.ownServer.ipv4[2] = "vpn.orvanta.test"; }},
  };
  ASSERT_TRUE(Check(good));
  for (const auto& c : cases) {
    Product p = good;
    c.spoil(p);
    auto st = Check(p);
    ASSERT_FALSE(st) << c.field;
    EXPECT_NE(st.error().Message().find(c.field), std::string::npos) << st.error().Message();
  }
}

TEST(Product, ReadsMemberNamesExactly) {
  std::string text = committed::kLab;
  text.replace(text.find("\"apiBase\""), 9, "\"APIBase\"");
  EXPECT_FALSE(Parse(text));
  EXPECT_FALSE(Parse("{\"version\": 1}"));
}

}  // namespace
}  // namespace product
