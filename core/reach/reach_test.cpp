/*
 * Runs the reachability check against lab hosts that answer, refuse, hang or break the handshake,
 * and compares the verdict with the counters behind it. The fixture holds the site lists and
 * servers that the tests combine, and its check helper passes them on with the lab's root
 * certificate. Exact counts are expected just where the check cannot end early.
 */
#include "core/reach/reach.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lab/control/control.hpp"

namespace reach {
namespace {

using namespace std::chrono_literals;
using Sites = std::optional<std::vector<std::string>>;
// Lets a braced list of URLs stand where an optional list is wanted.
Sites only(std::vector<std::string> urls) { return urls; }

class ReachLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  void TearDown() override { (void)labctl::Reset(); }

  // Present but empty, so nothing is probed; an absent list would bring in the built-in sites.
  const Sites none = std::vector<std::string>{};
  const Server good{"h1.orvanta.test", 443, "h1.orvanta.test"};
  const Server dead{"192.0.2.1", 443, "vpn.orvanta.test"};  // refused at once: not on the internet side
  const Server noHandshake{"reset.orvanta.test", 443, "reset.orvanta.test"};  // no handshake
  // A server without TLS (Shadowsocks) that takes the connection: its TCP step is all it has.
  const Server noTLS{"plain.orvanta.test", 443, "plain.orvanta.test", false};

  const std::vector<std::string> home{"https://ya.ru/", "https://orvanta.test/"};
  const std::vector<std::string> foreign{"https://www.gstatic.com/generate_204", "https://h2.orvanta.test/echo"};
  const std::vector<std::string> foreignDead{"https://192.0.2.1/", "https://198.51.100.7/generate_204"};

  // The parameters hide the fixture's lists of the same names. The lab's root lets its own
  // certificates verify.
  static Result check(const Sites& home, const Sites& foreign, std::vector<Server> servers = {},
                      base::Duration timeout = 2s) {
    return Check(base::Context::Background(), nullptr, home, foreign, servers, timeout, labctl::CaPem());
  }
};

TEST_F(ReachLab, Verdicts) {
  struct Case {
    const char* what;
    Sites home, foreign;
    std::vector<Server> servers;
    std::string_view verdict;
    // -1 leaves a count unchecked: once "open" is settled the remaining probes are cancelled, so
    // how many got through depends on timing.
    int ruOK, foreignOK, serversOK;
  };
  // Without a foreign answer, or with servers given and none passing, the verdict does not settle
  // early and each probe runs to its end. That is why the second row can demand 2 and 2 while the
  // first cannot.
  const Case cases[] = {
      {"sites abroad open, no servers", home, foreign, {}, verdict::kOpen, -1, -1, 0},
      {"sites abroad open, our servers not", home, foreign, {dead, noHandshake}, verdict::kServers, 2, 2, 0},
      {"nothing abroad, one server answers", home, foreignDead, {dead, good}, verdict::kOpen, 2, 0, 1},
      {"home-country sites only", home, foreignDead, {dead}, verdict::kRestricted, 2, 0, 0},
      {"nothing abroad, a server without TLS answers", home, foreignDead, {dead, noTLS}, verdict::kOpen, 2, 0, 1},
      {"nothing", foreignDead, foreignDead, {dead}, verdict::kOffline, 0, 0, 0},
      // A redirect and an error page are answers all the same.
      {"redirect and 403 count",
       none,
       only({"https://h1.orvanta.test/status/302", "https://h2.orvanta.test/status/403"}),
       {},
       verdict::kOpen,
       0,
       -1,
       0},
  };
  for (const auto& c : cases) {
    Result r = check(c.home, c.foreign, c.servers);
    EXPECT_EQ(r.Verdict, c.verdict) << c.what << ": " << r.String();
    EXPECT_EQ(r.RU, static_cast<int>(c.home->size())) << c.what;
    EXPECT_EQ(r.Servers, static_cast<int>(c.servers.size())) << c.what;
    if (c.ruOK >= 0) {
      EXPECT_EQ(r.RUOK, c.ruOK) << c.what;
    }
    if (c.foreignOK >= 0) {
      EXPECT_EQ(r.ForeignOK, c.foreignOK) << c.what;
    }
    EXPECT_EQ(r.ServersOK, c.serversOK) << c.what;
  }
}

TEST_F(ReachLab, OpenEndsTheCheckWithoutWaitingForTheRest) {
  // A home-country site that never answers would hold the check for the whole timeout.
  Result r = check(only({"https://hang.orvanta.test/"}), foreign, {}, 30s);
  EXPECT_EQ(r.Verdict, verdict::kOpen);
  // Far below the 30.5 s the hanging site could otherwise take, yet roomy enough for a slow lab.
  EXPECT_LT(r.Duration, 10s);
  EXPECT_EQ(r.RUOK, 0);
}

TEST_F(ReachLab, OnlyFourServersAreChecked) {
  std::vector<Server> six(6, good);
  // No foreign sites means no early end, so all four servers kept from the six are counted.
  Result r = check(none, none, six);
  EXPECT_EQ(r.Servers, 4);
  EXPECT_EQ(r.ServersOK, 4);
  EXPECT_EQ(r.Verdict, verdict::kOpen);
}

TEST_F(ReachLab, EndedCallerIsOffline) {
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  Result r = Check(ended, nullptr, home, foreign, std::vector<Server>{good}, 2s, labctl::CaPem());
  EXPECT_EQ(r.Verdict, verdict::kOffline);
  // The totals are filled in although no probe succeeded.
  EXPECT_EQ(r.String(), "offline: ru 0/2, зарубежные 0/2, наши 0/1");
}

TEST_F(ReachLab, SiteProbeSendsABrowsersAgent) {
  http::Client client({.dial = nullptr});
  EXPECT_FALSE(get(base::Context::Background(), client, "::not a url"));
  // One home-country site and nothing else: its answer gives "restricted" and does not cancel the
  // check.
  Result r = check(only({"https://ya.ru/"}), none);
  EXPECT_EQ(r.Verdict, verdict::kRestricted);
  auto asked = labctl::Requests("ya.ru", "/");
  ASSERT_TRUE(asked);
  ASSERT_FALSE(asked->empty());
  EXPECT_NE(labctl::Header((*asked)[0], "user-agent").find("Chrome/141.0.0.0"), std::string::npos);
}

}  // namespace
}  // namespace reach
