// The connectivity, captive-portal and clock probes, against the lab's probe sites.
#include "doctor/probe/connect.hpp"

#include <gtest/gtest.h>

#include "base/text/time.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

TEST(AgreedSkew, MedianOfVerifiedSourcesWithinFiveSeconds) {
  // Builds a sample that answered; the verified flag is the only way to make agreedSkew skip it
  // for itself rather than for a repeated host.
  auto s = [](std::string host, int64_t skew, bool verified = true) {
    return ClockSample{.Source = std::move(host), .OK = true, .SkewMs = skew, .Verified = verified};
  };
  EXPECT_EQ(agreedSkew({s("a", 1200), s("b", 900), s("c", 1100)}), std::make_pair(int64_t{1100}, true));
  // The skews are 6000 ms apart, over the 5000 ms limit, so no median is given.
  EXPECT_EQ(agreedSkew({s("a", 1000), s("b", 7000)}), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(agreedSkew({s("a", 1000), s("a", 1100)}), std::make_pair(int64_t{0}, false));  // one host counts once
  // Dropping the unverified sample leaves one host, and a single source cannot agree with
  // anything.
  EXPECT_EQ(agreedSkew({s("a", 1000), s("b", 1100, false)}), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(agreedSkew({s("a", 1000), s("b", 2000)}), std::make_pair(int64_t{2000}, true));  // the upper middle
}

TEST(HostOf, URLsAddressesAndBareNames) {
  EXPECT_EQ(hostOf("https://ya.ru/"), "ya.ru");
  // Brackets, port and path all go, leaving the bare IPv6 address.
  EXPECT_EQ(hostOf("https://[2606:4700::1111]:443/x"), "2606:4700::1111");
  EXPECT_EQ(hostOf("http://www.msftconnecttest.com:80/connecttest.txt"), "www.msftconnecttest.com");
  // Without a scheme, text with a colon comes back unchanged, port included, while the bare name
  // below gives an empty string.
  EXPECT_EQ(hostOf("1.1.1.1:443"), "1.1.1.1:443");
  EXPECT_EQ(hostOf("ya.ru"), "");
}

// Fixture for the tests that need the lab's servers. Each test starts from a reset lab and a fresh
// environment that trusts the lab's CA, so changes to env_ do not carry over to the next test.
// Outside the lab, SetUp skips and the test body does not run.
class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    env_ = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
    env_.rootsPem = labctl::CaPem();
  }
  // A failed assertion here is fatal only to this helper: the test is marked failed but goes on
  // after the call.
  void script(json::Object o) { ASSERT_TRUE(labctl::Script(json::Value(std::move(o)))); }
  // Each call starts a new 30 s limit, longer than the timeout of any single probe, so the probes'
  // own limits expire first.
  base::Context ctx() const { return base::Context::Background().WithTimeout(30s); }
  NetEnv env_;
};

TEST_F(Lab, InternetTargetsAnswerAndAFailureHasItsWord) {
  env_.urls.Internet.push_back("203.0.113.10:9");  // the web host, on a port nobody listens on
  auto got = probeInternet(ctx(), env_);
  // Three default targets plus the one added above, in that order.
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(got[i].OK) << got[i].Target << ": " << got[i].Err;
    EXPECT_TRUE(got[i].Err.empty());
  }
  EXPECT_EQ(got[0].Target, "1.1.1.1:443");
  EXPECT_FALSE(got[3].OK);
  EXPECT_EQ(got[3].Err, "соединение отклонено");
  // The failing path returns before the duration is written.
  EXPECT_EQ(got[3].Ms, 0);

  auto http = probeHTTP(ctx(), env_);
  ASSERT_TRUE(http);
  EXPECT_TRUE(http->OK) << http->Err;
  EXPECT_EQ(http->Target, "ya.ru");
}

TEST_F(Lab, CaptivePortalByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    bool checked, captive;
  };
  // The redirect and the foreign page are portals; the expected text passes despite its trailing
  // line break. Statuses 204 and 404 prove nothing, so they leave the probe unchecked, yet without
  // an error.
  const Case cases[] = {
      {302, "", true, true},
      {200, "Microsoft Connect Test\r\n", true, false},
      {200, "<html>Войдите в сеть</html>", true, true},
      {204, "", false, false},
      {404, "", false, false},
  };
  for (const Case& c : cases) {
    // One scripted answer per case, matching the single request probeCaptive makes.
    json::Object o{{"host", "www.msftconnecttest.com"},
                   {"path", "/connecttest.txt"},
                   {"status", c.status},
                   {"body", c.body},
                   {"times", 1}};
    if (c.status == 302) o.Set("redirect", "http://portal.example/login");
    script(std::move(o));
    auto p = probeCaptive(ctx(), env_);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Checked, c.checked) << c.status;
    EXPECT_EQ(p->Captive, c.captive) << c.status;
    EXPECT_EQ(p->Status, c.status);
    EXPECT_TRUE(p->Err.empty()) << p->Err;
  }
  // An empty address turns a probe off: it returns no result, not a failed one.
  env_.urls.Captive.clear();
  EXPECT_FALSE(probeCaptive(ctx(), env_));
  env_.urls.HTTP.clear();
  EXPECT_FALSE(probeHTTP(ctx(), env_));
}

TEST_F(Lab, ClockAgainstTheTracePage) {
  ClockProbe p = probeClock(ctx(), env_);
  EXPECT_TRUE(p.OK) << p.Err;
  EXPECT_EQ(p.Source, "www.cloudflare.com");
  EXPECT_TRUE(p.Verified);
  EXPECT_FALSE(p.TLSTimeError);
  EXPECT_LT(std::abs(p.SkewMs), 5000);
}

TEST_F(Lab, ClockTwoYearsAheadIsMeasuredPastTheCertificates) {
  // Our clock is put past the validity of the lab's certificates, so the check at t0 fails and the
  // one at mid-validity has to rescue the source.
  env_.now = [] { return std::chrono::system_clock::now() + std::chrono::days(730); };
  ClockProbe p = probeClock(ctx(), env_);
  EXPECT_TRUE(p.OK) << p.Err;
  EXPECT_TRUE(p.TLSTimeError);
  // Holds despite the wrong clock because this check uses the server's time.
  EXPECT_TRUE(p.Verified);
  // 730 days are 63,072,000,000 ms; 10 s are allowed for the exchange and the server's clock.
  EXPECT_NEAR(static_cast<double>(p.SkewMs), 730.0 * 86400 * 1000, 10000);
}

TEST_F(Lab, ClockFromTheDateHeader) {
  // Whole seconds, as the Date header can carry no more; a fraction would shift the expected skew.
  auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A fixed clock makes t0 and t1 equal, so local is second + 1200 ms.
  env_.now = [second] { return second + 1200ms; };
  script({{"host", "ya.ru"},
          {"path", "/"},
          {"status", 200},
          {"body", "x"},
          {"headers", json::Object{{"date", text::FormatHttpDate(second)}}},
          {"times", 1}});
  ClockSample s = clockSample(ctx(), env_, "https://ya.ru/");
  EXPECT_TRUE(s.OK) << s.Err;
  // The body has no trace line, so the header counts, plus its half second: 1200 - 500 = 700.
  EXPECT_EQ(s.SkewMs, 700);
  EXPECT_TRUE(s.Verified);
}

TEST_F(Lab, ClockSourcesThatCannotBeTrusted) {
  // A chain refused for another reason than time is no source; the next one answers.
  env_.urls.Clock = {"https://unknown-ca.orvanta.test/", "https://ya.ru/"};
  ClockProbe p = probeClock(ctx(), env_);
  EXPECT_TRUE(p.OK) << p.Err;
  EXPECT_EQ(p.Source, "ya.ru");
  env_.urls.Clock = {"https://unknown-ca.orvanta.test/"};
  ClockProbe bad = probeClock(ctx(), env_);
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Err, "неверный сертификат");
  // An untrusted issuer is not a validity-period failure, so the clock is not blamed.
  EXPECT_FALSE(bad.TLSTimeError);

  auto samples = clockSamples(ctx(), env_);
  ASSERT_EQ(samples.size(), 1u);
  // The host is set before the request, so a failed sample still names its source.
  EXPECT_EQ(samples[0].Source, "unknown-ca.orvanta.test");
}

}  // namespace
}  // namespace doctor::probe
