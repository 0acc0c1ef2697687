/*
 * Checks how the service's state becomes the input of a diagnosis. The first test feeds names and
 * profiles straight to the helper functions; the second builds a bare service, asks for its
 * options with no subscription, then fills the links and the cache under the lock and asks again.
 * Comparing the two answers shows which parts depend on a subscription and which are there without
 * one.
 */
#include "service/internal/app/diag/options.hpp"

#include <gtest/gtest.h>

#include "config/product.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/fixture_test.hpp"

namespace app {
namespace {

TEST(DoctorOptions, KyrgyzNamesAndCountries) {
  for (auto name : {"\U0001F1F0\U0001F1EC Сервер", "БИШКЕК-2", "Kyrgyzstan fast", "Киргизия"})
    EXPECT_TRUE(doctorKyrgyzName(name)) << name;
  for (auto name : {"Алматы", "\U0001F1F0\U0001F1FF Kazakhstan", ""}) EXPECT_FALSE(doctorKyrgyzName(name)) << name;

  auto cfg = json::Raw::From(R"({"outbounds":[]})").value();
  // Four profiles, three results: the first gets its country from the name, the second has "kg"
  // put in upper case, the third keeps "RU" despite its name, and the last is dropped for want of
  // a configuration.
  std::vector<CachedProfile> profiles = {
      {.ID = "a", .Name = "Бишкек", .Config = cfg},
      {.ID = "b", .Name = "x", .Country = "kg", .Config = cfg},
      {.ID = "c", .Name = "Kyrgyzstan", .Country = "RU", .Source = "mobile", .Config = cfg},
      {.ID = "d", .Name = "пустой"},
  };
  auto got = doctorProfiles(profiles);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Country, "KG");
  EXPECT_EQ(got[0].Source, "main");
  EXPECT_EQ(got[1].Country, "KG");
  EXPECT_EQ(got[2].Country, "RU");
  EXPECT_EQ(got[2].Source, "mobile");
}

// The smallest configuration an endpoint can be read from: one outbound with a server address and
// port. The host goes into the JSON text as it is, so it must not need escaping.
json::Raw vless(const std::string& host) {
  return json::Raw::From(R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" + host +
                         R"(","port":443}]}}]})")
      .value();
}

TEST(DoctorOptions, TheServicesOwnHostsAndEndpoints) {
  labtest::Scratch dir;
  auto s = bareService(dir.path(), [](Deps& d) {
    d.XrayPath = "/opt/orvanta/xray.exe";
    d.API = std::make_shared<const clientapi::Client>(clientapi::Client{.Base = "https://sub.example:8443/client/v1"});
  });
  auto pair = subHost(product::Get().pairBase);
  ASSERT_FALSE(pair.empty());

  // No subscription yet: no endpoints or profiles, but the service's hosts all the same.
  auto bare = s->diagnostics().doctorOptions(true);
  EXPECT_TRUE(bare.Endpoints.empty() && bare.Profiles.empty());
  // The API host appears without its port, and the two links that are not set add nothing.
  EXPECT_EQ(bare.OwnDomains, (std::vector<std::string>{pair, "sub.example"}));
  EXPECT_TRUE(bare.Deep && bare.OwnClient && !bare.GamesOnly);
  EXPECT_EQ(bare.XrayAssets, "/opt/orvanta");

  s->WithLock([&](const StateLock& lock) {
    s->login().SetSubURLLocked(lock, "https://SUB.example/abc");
    // This link yields no host and the one above differs from the API host only in case, so the
    // list of hosts stays the same as before.
    s->login().SetMobileURLLocked(lock, "::not a link");
    auto cache = std::make_shared<SubCache>();
    cache->Profiles = {{.ID = "m1", .Name = "🇩🇪  Germany ", .Config = vless("de.example")}};
    cache->Mobile = {{.ID = "c1", .Name = "cdn", .CDN = true, .Source = "mobile", .Config = vless("cdn.example")}};
    s->cache().Replace(lock, cache);
  });
  auto o = s->diagnostics().doctorOptions(false);
  EXPECT_EQ(o.OwnDomains, (std::vector<std::string>{pair, "sub.example"}));
  ASSERT_EQ(o.Endpoints.size(), 1u);  // the mobile route's servers are not probed as endpoints
  EXPECT_EQ(o.Endpoints[0].Host, "de.example");
  ASSERT_EQ(o.Profiles.size(), 2u);
  EXPECT_EQ(o.Profiles[0].Name, "Germany");
  EXPECT_TRUE(o.TunnelSocks.empty());
  EXPECT_TRUE(o.TunnelServers.empty());  // nothing is connected
}

}  // namespace
}  // namespace app
