// The pairing client against the lab's pairing host: sessions, polls, statuses, reason words and bot links.
#include "core/pair/pair.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "core/clientapi/testlab.hpp"
#include "lab/control/control.hpp"

namespace pair {
namespace {

using namespace std::chrono_literals;
using base::Context;

const std::string kToken(64, 'c');

// Each test gets a fresh fixture, so the clock, the client and the lab start anew.
class Pairing : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing is scripted outside the
    // lab.
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  // The assertion needs a function returning void; when it fails it leaves only this helper, and
  // the test goes on.
  static void answer(std::string path, int status, std::string body, int times = 1) {
    ASSERT_TRUE(labctl::Script(json::Object{{"host", "pair.orvanta.test"},
                                            {"path", std::move(path)},
                                            {"status", status},
                                            {"body", std::move(body)},
                                            {"times", times}}));
  }
  static void newSession(const std::string& extra = "") {
    // The code has blanks around it to show that New trims them. `extra` must begin with a comma,
    // as it is spliced in before the closing brace.
    answer("/pair/api/new", 200, R"({"ok":true,"id":"sess_12345","code":" 4821 ","secret":"s3cr3t")" + extra + "}");
  }
  // New and Check read the wall time from the context's clock, so clock_ decides when sessions
  // end.
  Context ctx() { return Context::Background(clock_).WithTimeout(20s); }
  base::ManualClock clock_;
  Client client_{.HTTP = clientapi::testlab::LabHTTP(), .UserAgent = "OrvantaVPN/test"};
};

TEST_F(Pairing, NewSessionsAndTheirDefaults) {
  clock_.SetWall(*text::ParseRfc3339("2025-01-31T12:00:00Z"));
  // Zero falls back to the default life of 600 s, hence 12:10:00 below.
  newSession(R"(,"expires_in":0)");
  auto s = client_.New(ctx());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Code, "4821");
  // The answer had no url, so the link is built from the base address and the id.
  EXPECT_EQ((*s)->QRURL, "https://pair.orvanta.test/p/sess_12345");
  EXPECT_EQ((*s)->Text(), "сеанс sess… до 2025-01-31T12:10:00Z");

  auto reqs = labctl::Requests("pair.orvanta.test", "/pair/api/new");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  EXPECT_EQ(*reqs->front().Find("body")->AsString(), "{}");
  EXPECT_EQ(labctl::Header(reqs->front(), "x-client-caps"), "sublink");
  EXPECT_EQ(labctl::Header(reqs->front(), "user-agent"), "OrvantaVPN/test");

  // A link from the server is trimmed and, unlike the base address, may be plain http to any host.
  newSession(R"(,"url":" http://www.orvanta.test/p/x ","expires_in":60)");
  s = client_.New(ctx());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->QRURL, "http://www.orvanta.test/p/x");

  // In turn: an id of 7 characters where 8 are needed, an empty secret, and ok set to false. All
  // three give the same message.
  for (const char* bad : {R"({"ok":true,"id":"short12","secret":"x"})", R"({"ok":true,"id":"sess_12345","secret":""})",
                          R"({"ok":false,"id":"sess_12345","secret":"x"})"}) {
    answer("/pair/api/new", 200, bad);
    auto r = client_.New(ctx());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "pair: непонятный ответ сервера входа: нет id или секрета сеанса");
  }
  // One byte over the 200 a secret may have.
  answer("/pair/api/new", 200, R"({"ok":true,"id":"sess_12345","secret":")" + std::string(201, 'x') + "\"}");
  EXPECT_TRUE(client_.New(ctx()).error().Is(errLoginBadResponse));
  newSession(R"(,"url":"ftp://x/y")");
  EXPECT_EQ(client_.New(ctx()).error().Message(), "pair: непонятный ответ сервера входа: плохая ссылка для QR");
}

TEST_F(Pairing, StatusesAndReasonWords) {
  struct Case {
    int status;
    const char* body;
    const base::ErrorKind* kind;
  };
  // The 400 and 403 rows reach the reason words, since their statuses have no rule of their own.
  // "not json" is refused by post itself with 200, but with 400 and 500 the status alone decides.
  const Case cases[] = {
      {429, "", &errTooManyTries},
      {404, "", &errCodeLoginOff},
      {503, "", &errLoginBusy},
      {502, "", &errLoginUnavailable},
      {400, R"({"error":"rate_limited"})", &errTooManyTries},
      {400, R"({"error":"busy"})", &errLoginBusy},
      {403, R"({"error":"disabled"})", &errCodeLoginOff},
      {400, "not json", &errLoginBadResponse},
      {302, "", &errLoginBadResponse},
      {200, "not json", &errLoginBadResponse},
      {500, "not json", &errLoginUnavailable},
  };
  for (const auto& c : cases) {
    answer("/pair/api/new", c.status, c.body);
    auto r = client_.New(ctx());
    ASSERT_FALSE(r) << c.status;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.status << ": " << r.error().Message();
  }
  // The detail follows the kind's text, so the status can be read from the message.
  answer("/pair/api/new", 502, "");
  EXPECT_EQ(client_.New(ctx()).error().Message(), "pair: сервер входа недоступен: HTTP 502");
  // The padding alone fills the cap and the JSON around it goes over. The record is well formed,
  // so only its size can fail it.
  answer("/pair/api/new", 200, R"({"ok":true,"pad":")" + std::string(65536, 'p') + "\"}");
  EXPECT_EQ(client_.New(ctx()).error().Message(), "pair: непонятный ответ сервера входа: слишком большой ответ");
}

// An answer that the connection cut short, over either protocol, is a login server that did not answer, and a poll
// cut so keeps waiting.
TEST_F(Pairing, AnAnswerCutShortIsTheServerUnavailable) {
  // The last check of each round shows that kAuto really ended in h2, so both ways of framing a
  // body are covered.
  for (http::Protocol protocol : {http::Protocol::kAuto, http::Protocol::kHttp1}) {
    http::ClientOptions o = clientapi::testlab::LabOptions();
    o.protocol = protocol;
    // A copy, so that the fixture's client keeps its own HTTP.
    Client client = client_;
    client.HTTP = std::make_shared<const http::Client>(o);
    // Scripted directly, because answer has no cutAfter. Status and headers arrive and the body
    // breaks off, so the failure comes from reading the body, as the message below confirms.
    ASSERT_TRUE(labctl::Script(json::Object{{"host", "pair.orvanta.test"},
                                            {"path", "/pair/api/new"},
                                            {"status", 200},
                                            {"body", R"({"ok":true,"id":"sess_12345","secret":"s3cr3t"})"},
                                            {"cutAfter", 8},
                                            {"times", 1}}));
    auto r = client.New(ctx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errLoginUnavailable)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("ответ оборвался"), std::string::npos) << r.error().Message();
    auto sent = labctl::Requests("pair.orvanta.test", "/pair/api/new");
    ASSERT_TRUE(sent && !sent->empty());
    // The last request is this round's own; the list may still hold the one from the round before.
    EXPECT_EQ(*sent->back().Find("protocol")->AsString(), protocol == http::Protocol::kHttp1 ? "http/1.1" : "h2");
  }
}

TEST_F(Pairing, PollsTellTheOutcome) {
  // The clock stands still, so the session keeps its 100 s and the 404 row below means gone, not
  // expired.
  newSession(R"(,"expires_in":100)");
  auto s = *client_.New(ctx());
  struct Case {
    int status;
    std::string body;
    State state;
    bool error;
  };
  const std::string link = "https://panel.orvanta.test/s/abc";
  // One session serves all rows, since a poll changes nothing in it but the end time. Plain http
  // fails for the panel's host and passes for loopback; the 429 row keeps waiting but carries its
  // error.
  const Case cases[] = {
      {200, R"({"state":"waiting"})", State::kWaiting, false},
      {200, R"({"state":"something-new"})", State::kWaiting, false},
      {200, R"({"state":"denied:by user"})", State::kDenied, false},
      {200, R"({"state":"failed"})", State::kDenied, false},
      {200, R"({"state":"approved","sub_url":""})", State::kGone, true},
      {200, R"({"state":"approved","sub_url":"http://panel.orvanta.test/s/abc"})", State::kGone, true},
      {200, R"({"state":"approved","sub_url":"http://127.0.0.1:9/s"})", State::kApproved, false},
      {404, "", State::kGone, false},
      {429, "", State::kWaiting, true},
  };
  for (const auto& c : cases) {
    answer("/pair/api/state", c.status, c.body);
    auto p = client_.Check(ctx(), s);
    // Compared by name, so that a failure prints words instead of numbers.
    EXPECT_EQ(Name(p.outcome.State), Name(c.state)) << c.body;
    EXPECT_EQ(!p.status, c.error) << c.body;
  }
  // 63 characters, one short of a token: it is dropped without an error, while the trimmed link
  // and the retry flag come through.
  answer("/pair/api/state", 200,
         R"({"state":"approved","sub_url":" )" + link + R"( ","client_token":")" + std::string(63, 'A') +
             R"(","client_token_retry":true})");
  auto retry = client_.Check(ctx(), s);
  EXPECT_EQ(retry.outcome.SubURL, link);
  EXPECT_EQ(retry.outcome.ClientToken, "");
  EXPECT_TRUE(retry.outcome.ClientTokenRetry);
  EXPECT_EQ(retry.outcome.Text(), "вход: approved, ссылка true, токен false, повторить за токеном true");

  // The right length in upper case, which Check lowers before matching.
  answer("/pair/api/state", 200,
         R"({"state":"approved","sub_url":")" + link + R"(","client_token":")" + std::string(64, 'C') + "\"}");
  auto done = client_.Check(ctx(), s);
  EXPECT_EQ(done.outcome.ClientToken, std::string(64, 'c'));

  auto reqs = labctl::Requests("pair.orvanta.test", "/pair/api/state");
  ASSERT_TRUE(reqs && !reqs->empty());
  // The first poll's body, compared as exact text, so the order of the members counts too.
  EXPECT_EQ(*reqs->front().Find("body")->AsString(), R"({"id":"sess_12345","secret":"s3cr3t"})");
  // A null session is answered before any request is made, so nothing is scripted for it.
  EXPECT_EQ(client_.Check(ctx(), nullptr).outcome.State, State::kGone);
}

TEST_F(Pairing, AGoneSessionAfterItsEndHasExpired) {
  newSession(R"(,"expires_in":60)");
  auto s = *client_.New(ctx());
  answer("/pair/api/state", 200, R"({"state":"waiting","expires_in":30})");
  client_.Check(ctx(), s);
  // The new end counts from the moment of the poll, not from the 60 s given at the start.
  EXPECT_EQ(s->ExpiresAt(), clock_.WallNow() + 30s);
  answer("/pair/api/state", 404, "");
  EXPECT_EQ(client_.Check(ctx(), s).outcome.State, State::kGone);
  // One second past the 30 s end. The comparison is strict, so at exactly 30 s the session would
  // still be gone rather than expired.
  clock_.Advance(31s);
  answer("/pair/api/state", 404, "");
  EXPECT_EQ(client_.Check(ctx(), s).outcome.State, State::kExpired);

  // A life beyond the clock's range is cut to a day, not wrapped into the past.
  newSession(R"(,"expires_in":100000000000)");
  s = *client_.New(ctx());
  EXPECT_EQ(s->ExpiresAt(), clock_.WallNow() + 24h);
  // Check has to make the same cut as New, as it sets the end on its own.
  answer("/pair/api/state", 200, R"({"state":"waiting","expires_in":100000000000})");
  client_.Check(ctx(), s);
  EXPECT_EQ(s->ExpiresAt(), clock_.WallNow() + 24h);
}

TEST_F(Pairing, OverlappingPollsShareTheSessionSafely) {
  newSession();
  auto s = *client_.New(ctx());
  // Eight answers for four threads of two polls each.
  answer("/pair/api/state", 200, R"({"state":"waiting","expires_in":120})", 8);
  std::vector<std::thread> polls;
  polls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    polls.emplace_back([&] {
      for (int j = 0; j < 2; ++j) EXPECT_EQ(client_.Check(ctx(), s).outcome.State, State::kWaiting);
    });
  }
  // The threads hold references to locals of this test, so they must be joined before it ends.
  for (auto& t : polls) t.join();
  // The clock does not move, so all polls write the same end, whatever their order.
  EXPECT_EQ(s->ExpiresAt(), clock_.WallNow() + 120s);
}

TEST_F(Pairing, BotLinks) {
  newSession();
  auto s = *client_.New(ctx());
  // The blanks and one leading @ are removed before the name is matched.
  answer("/pair/api/state", 200, R"({"ok":true,"bot":" @orvanta_bot "})");
  auto link = client_.BotLink(ctx(), s);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(*link, "https://t.me/orvanta_bot?start=pair_sess_12345");
  // Four characters, one fewer than a bot name needs.
  answer("/pair/api/state", 200, R"({"ok":true,"bot":"abcd"})");
  EXPECT_EQ(client_.BotLink(ctx(), s).error().Message(), "pair: непонятный ответ сервера входа: нет имени бота");
}

// No fixture and no lab: BaseURL only checks the address and sends nothing.
TEST(PairBase, MustBeHttpsOrLoopback) {
  EXPECT_EQ(*Client{}.BaseURL(), "https://pair.orvanta.test");
  // The blanks go first, then both slashes; plain http is allowed because the host is loopback.
  EXPECT_EQ(*Client{.Base = " http://localhost:8080// "}.BaseURL(), "http://localhost:8080");
  EXPECT_EQ(Client{.Base = "http://pair.orvanta.test"}.BaseURL().error().Message(),
            "pair: сервер входа только по https");
  // Without a scheme there is no host to use, so this fails before the https rule is reached.
  EXPECT_EQ(Client{.Base = "pair"}.BaseURL().error().Message(), "pair: неверный адрес сервера входа");
}

}  // namespace
}  // namespace pair
