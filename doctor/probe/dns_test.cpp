// The raw query, the JSON answers of DNS over HTTPS, and both DNS probes against the lab's resolvers.
#include "doctor/probe/dns.hpp"

#include <gtest/gtest.h>

#include "lab/control/control.hpp"
#include "net/dns/client.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

// Pins the bytes of the raw query and the decoding of DoH bodies without a network, then runs the
// probes against scripted lab resolvers through the DNSLab fixture. The fixture skips its tests
// outside the lab and builds a new environment for each, so a test may change env_ freely.
// Expected error texts are the exact words that shortErr and doh produce, so rewording those
// breaks these tests.
TEST(DNSQuery, HeaderAndLabels) {
  auto [q, id] = dnsQuery("www..Ya.ru.");
  ASSERT_GE(q.size(), 12u);
  EXPECT_EQ((static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1]), id);
  EXPECT_EQ(q.substr(2, 10), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(q.substr(12), std::string("\x03www\x02Ya\x02ru\x00\x00\x01\x00\x01", 15));
  // 64 bytes is one over the label limit, so the label is left out and the question holds only ru.
  auto [long64, _] = dnsQuery(std::string(64, 'a') + ".ru");
  EXPECT_EQ(long64.substr(12), std::string("\x02ru\x00\x00\x01\x00\x01", 8));
}

TEST(DoHJSON, AnswersCodesAndBadBodies) {
  // The type 5 record is skipped, and the upper-case keys of the last record still match.
  auto two = parseDoHJSON(R"({"status":0,"Answer":[{"type":5,"data":"edge.example."},)"
                          R"({"type":1,"data":"203.0.113.5"},{"TYPE":1,"DATA":"203.0.113.6"}]})");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<std::string>{"203.0.113.5", "203.0.113.6"}));
  auto none = parseDoHJSON(R"({"Status":0})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The DNS code decides before the records are read: code 3 fails although an A record is
  // present.
  auto nx = parseDoHJSON(R"({"Status":3,"Answer":[{"type":1,"data":"203.0.113.5"}]})");
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().Message(), "DoH: код 3");
  auto garbage = parseDoHJSON("<html>blocked</html>");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Message().starts_with("ответ DoH: ")) << garbage.error().Message();
  EXPECT_TRUE(garbage.error().Cause());

  // Names in any letter case; unknown members ignored.
  auto mixed = parseDoHJSON(R"({"sTaTuS":0,"ANSWER":[{"Type":1,"Data":"203.0.113.7","TTL":60}],"AD":false})");
  ASSERT_TRUE(mixed) << mixed.error().Message();
  EXPECT_EQ(*mixed, (std::vector<std::string>{"203.0.113.7"}));
  // A member of the wrong type fails the answer instead of being passed over.
  for (std::string_view bad : {R"({"Status":"0","Answer":[{"type":1,"data":"203.0.113.5"}]})",
                               R"({"Status":0,"Answer":{"type":1,"data":"203.0.113.5"}})",
                               R"({"Status":0,"Answer":[{"type":"1","data":"203.0.113.5"}]})",
                               R"({"Status":0,"Answer":[{"type":1,"data":["203.0.113.5"]}]})",
                               R"({"Status":0,"Answer":[7]})", R"({"Status":0.5})"}) {
    auto got = parseDoHJSON(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("ответ DoH: ")) << got.error().Message();
    EXPECT_TRUE(got.error().Cause()) << bad;
  }
}

class DNSLab : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so outside the lab neither the reset nor the
  // environment set-up runs.
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    // platformNet is not called, so env_ keeps its unbound dialer and names go to the system
    // look-up given here.
    env_ = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  }
  base::Context ctx() const { return base::Context::Background().WithTimeout(30s); }
  NetEnv env_;
};

TEST_F(DNSLab, SystemAgainstDoHWithASpoofedAnswer) {
  ASSERT_TRUE(labctl::DnsScript(
      json::Object{{"name", "orvanta.test"}, {"type", "A"}, {"answers", json::Array{"198.51.100.9"}}, {"times", 10}}));
  // ya.ru is both in the list and the control, which gives three records, the last two marked as
  // control.
  auto got = probeDNS(ctx(), env_, {"orvanta.test", "ya.ru"}, "ya.ru");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Domain, "orvanta.test");
  EXPECT_FALSE(got[0].Control);
  EXPECT_EQ(got[0].System, std::vector<std::string>{"198.51.100.9"});
  EXPECT_EQ(got[0].DoH, std::vector<std::string>{"203.0.113.10"});
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(got[i].Control);
    EXPECT_EQ(got[i].System, std::vector<std::string>{"203.0.113.10"}) << got[i].SystemErr;  // IPv6 left out
    EXPECT_EQ(got[i].DoH, std::vector<std::string>{"203.0.113.10"}) << got[i].DoHErr;
  }
  // An empty control adds no record, so one name gives one result.
  auto nx = probeDNS(ctx(), env_, {"nowhere.orvanta.test"}, "");
  ASSERT_EQ(nx.size(), 1u);
  EXPECT_EQ(nx[0].SystemErr, "имя не найдено");
  EXPECT_EQ(nx[0].DoHErr, "DoH: код 3");
}

TEST_F(DNSLab, DoHTemplatesInTurnAndTheLastError) {
  // The first template fails to give an answer, which sends doh on to the second.
  env_.urls.DoH = {"https://203.0.113.10:9/dns-query?name=%s&type=A", env_.urls.DoH[1]};
  auto ok = doh(ctx(), env_, "ya.ru");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, std::vector<std::string>{"203.0.113.10"});

  // Now both templates fail, and the error returned is that of the second, the last one tried.
  ASSERT_TRUE(labctl::Script(json::Object{{"host", "8.8.8.8"}, {"path", "/resolve"}, {"status", 403}, {"times", 1}}));
  auto denied = doh(ctx(), env_, "ya.ru");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "DoH: HTTP 403");
  env_.urls.DoH.clear();
  EXPECT_EQ(doh(ctx(), env_, "ya.ru").error().Message(), "DoH не настроен");
}

// The REFUSED script names no server, so whichever query meets it must still be OK. The silent
// third address runs into the query limit and is reported as a timeout.
TEST_F(DNSLab, ServersThatAnswerRefuseOrStaySilent) {
  ASSERT_TRUE(labctl::DnsScript(json::Object{{"name", "ya.ru"}, {"type", "A"}, {"rcode", "REFUSED"}, {"times", 1}}));
  auto got =
      probeDNSServers(ctx(), env_, {{"eth0", "77.88.8.8"}, {"eth0", "1.1.1.1"}, {"NRPT", "203.0.113.20"}}, "ya.ru");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].OK) << got[0].Err;
  EXPECT_TRUE(got[1].OK) << got[1].Err;
  EXPECT_EQ(got[2].Adapter, "NRPT");
  EXPECT_FALSE(got[2].OK);
  EXPECT_EQ(got[2].Err, "нет ответа");
}

}  // namespace
}  // namespace doctor::probe
