// The road of a login through the lab's stand-ins: a pairing code, its approval, the account behind the token and
// the servers behind the link.
#include <gtest/gtest.h>

#include "core/clientapi/clientapi.hpp"
#include "core/clientapi/testlab.hpp"
#include "core/pair/pair.hpp"
#include "core/sub/sub.hpp"
#include "lab/control/control.hpp"

namespace pair {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The token and link seeded at the start are the ones the approval hands out, so the account and
// server steps run on values that came back through the pairing poll.
TEST(LoginRoad, PairingApprovalAccountAndServers) {
  if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
  ASSERT_TRUE(labctl::Reset());
  auto http = clientapi::testlab::LabHTTP();
  // Each call gets its own 20 s limit, so a slow step takes no time from the ones after it.
  auto ctx = [] { return Context::Background().WithTimeout(20s); };
  // 64 lowercase hex digits, the only form Check accepts as a client token; one digit less and the
  // second poll would leave ClientToken empty.
  const std::string token(64, 'f');
  const std::string link = "https://panel.orvanta.test/s/u-0042abcdef";

  ASSERT_TRUE(labctl::SeedAccount(token, json::Object{{"daysLeft", 30}, {"subUrl", link}, {"deviceName", "ОФИС-ПК"}}));
  ASSERT_TRUE(labctl::SeedSubscription("/s/u-0042abcdef",
                                       R"([{"remarks":"🇩🇪 Германия","outbounds":[{"tag":"proxy","protocol":"vless",
                                         "settings":{"vnext":[{"address":"de.orvanta.test","port":443}]}}]}])",
                                       json::Object{{"subscription-userinfo", "upload=1;download=2;total=0"}}));

  Client pairing{.HTTP = http};
  auto session = pairing.New(ctx());
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(pairing.Check(ctx(), *session).outcome.State, State::kWaiting);

  // With tokenLater the first poll after the approval brings the link and the retry flag but no
  // token; the next poll of the same session brings the token.
  ASSERT_TRUE(labctl::DecidePairing(
      json::Object{{"code", (*session)->Code}, {"subUrl", link}, {"token", token}, {"tokenLater", true}}));
  auto first = pairing.Check(ctx(), *session);
  ASSERT_TRUE(first.status) << first.status.error().Message();
  EXPECT_EQ(first.outcome.State, State::kApproved);
  EXPECT_TRUE(first.outcome.ClientTokenRetry);
  auto second = pairing.Check(ctx(), *session);
  // An assertion, because the account request below is sent with this token.
  ASSERT_EQ(second.outcome.ClientToken, token);
  EXPECT_EQ(second.outcome.SubURL, link);

  clientapi::Client api{.HTTP = http, .DeviceKey = "0123456789ab"};
  auto account = api.Account(ctx(), second.outcome.ClientToken);
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->DaysLeft, 30);
  EXPECT_EQ(account->SubKey, clientapi::SubKey(link));
  auto rev = api.Rev(ctx(), token);
  // Two failures meet here: a failed call prints its error, an answer without Sub prints "no sub".
  ASSERT_TRUE(rev && rev->Sub) << (rev ? "no sub" : rev.error().Message());
  EXPECT_EQ(rev->Sub->Key, account->SubKey);

  sub::Client panel{.HTTP = http};
  auto servers = panel.Fetch(ctx(), second.outcome.SubURL);
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->Profiles.size(), 1u);
  // The seeded record has no country member, so the code has to be worked out from the rest of it.
  EXPECT_EQ(servers->Profiles[0].Country, "DE");

  // A denied code, and an unknown token.
  auto other = *pairing.New(ctx());
  ASSERT_TRUE(labctl::DecidePairing(json::Object{{"code", other->Code}, {"approve", false}}));
  EXPECT_EQ(pairing.Check(ctx(), other).outcome.State, State::kDenied);
  EXPECT_TRUE(clientapi::IsCode(api.Account(ctx(), std::string(64, '0')).error(), "unauthorized"));
}

}  // namespace
}  // namespace pair
