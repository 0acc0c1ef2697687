/*
 * Checks portal verdicts in two layers: classify and Result's text as plain functions, then Check
 * against a scripted lab network. The lab tests share a fixture that resets the lab before and
 * after each one and skips them elsewhere. They script an answer or leave the default, call Check,
 * then compare the verdict together with the HTTP status.
 */
#include "core/portal/portal.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lab/control/control.hpp"

namespace portal {
namespace {

using namespace std::chrono_literals;

TEST(Portal, Classify) {
  // Status is weighed along with the body: the expected text opens the verdict with 200 but not
  // with 404, and an empty 200 still means login.
  struct Case {
    int status;
    const char* body;
    std::string_view want;
  };
  const Case cases[] = {
      {200, "Microsoft Connect Test", verdict::kOpen},
      {200, "Microsoft Connect Test\r\n", verdict::kOpen},
      {200, "<html>Войдите</html>", verdict::kLogin},
      {200, "", verdict::kLogin},
      {302, "", verdict::kLogin},
      {307, "", verdict::kLogin},
      {511, "", verdict::kLogin},
      {204, "", verdict::kUnknown},
      {404, "Microsoft Connect Test", verdict::kUnknown},
      {500, "", verdict::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.status, c.body), c.want) << c.status << " " << c.body;
  // The extra parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ((Result{"login", 302}.String()), "login (Found)");
  EXPECT_EQ((Result{"login", 511}.String()), "login (Network Authentication Required)");
  EXPECT_EQ((Result{"unknown", 0}.String()), "unknown");
}

class PortalLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but googletest still runs TearDown, whose Reset result
    // is therefore dropped.
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  void TearDown() override { (void)labctl::Reset(); }
};

TEST_F(PortalLab, OpenNetworkAnswersTheTestItself) {
  EXPECT_EQ(Check(base::Context::Background(), nullptr, "", 0s), (Result{"open", 200}));
  auto asked = labctl::Requests("www.msftconnecttest.com", "/connecttest.txt");
  ASSERT_TRUE(asked);
  // Exactly one request, which also makes the index 0 below valid.
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_EQ(labctl::Header((*asked)[0], "user-agent"), "Microsoft NCSI");
  EXPECT_EQ(labctl::Header((*asked)[0], "cache-control"), "no-cache");
}

TEST_F(PortalLab, PortalAnswersInPlaceOfTheTest) {
  struct Case {
    json::Object script;
    Result want;
  };
  const Case cases[] = {
      {{{"path", "/connecttest.txt"}, {"redirect", "http://portal.example/login"}}, {"login", 302}},
      {{{"path", "/connecttest.txt"}, {"status", 200}, {"body", "<html>portal</html>"}}, {"login", 200}},
      {{{"path", "/connecttest.txt"}, {"status", 511}}, {"login", 511}},
      {{{"path", "/connecttest.txt"}, {"status", 204}}, {"unknown", 204}},
      // A long page is read only so far; its verdict does not need the rest.
      {{{"path", "/connecttest.txt"}, {"status", 200}, {"body", std::string(100'000, 'x')}}, {"login", 200}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(labctl::Script(json::Object(c.script)));
    EXPECT_EQ(Check(base::Context::Background(), nullptr, "", 2s), c.want) << c.want.String();
    // A reset between cases keeps one script from answering for the next.
    ASSERT_TRUE(labctl::Reset());
  }
}

TEST_F(PortalLab, NoAnswerIsUnknown) {
  EXPECT_EQ(Check(base::Context::Background(), nullptr, "http://blackhole.orvanta.test/connecttest.txt", 300ms),
            (Result{"unknown", 0}));
  EXPECT_EQ(Check(base::Context::Background(), nullptr, "http://no-such.orvanta.test/connecttest.txt", 2s),
            (Result{"unknown", 0}));
  EXPECT_EQ(Check(base::Context::Background(), nullptr, "not a url", 2s), (Result{"unknown", 0}));
  // Cancelled before the call, so the result is status 0 without any answer.
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_EQ(Check(ended, nullptr, "", 2s), (Result{"unknown", 0}));
}

}  // namespace
}  // namespace portal
