// The request frame: base addresses, numbers, waits and the mapping of every kind of answer to its typed error.
#include "core/clientapi/clientapi.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/text/time.hpp"
#include "core/clientapi/testlab.hpp"

namespace clientapi {
namespace {

using namespace std::chrono_literals;
using base::Context;

const std::string kToken(64, 'a');

TEST(Frame, BaseAddressesAndLinks) {
  struct Case {
    const char* base;
    const char* want;  // the request address of "/account", or the error
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "https://api.orvanta.test/client/v1/account"},
           {"  http://127.0.0.1:8080/ ", "http://127.0.0.1:8080/account"},
           {"http://LOCALHOST:1/x//", "http://LOCALHOST:1/x/account"},
           {"http://api.orvanta.test", "clientapi: API только по https"},
           {"ftp://api.orvanta.test", "clientapi: API только по https"},
           {"https://user@api.orvanta.test", "clientapi: неверный адрес API"},
           {"https://", "clientapi: неверный адрес API"},
       }) {
    Client client{.Base = c.base};
    auto got = client.Endpoint("/account");
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.base;
  }
  EXPECT_TRUE(HttpsURL("https://panel.example/sub/abc"));
  EXPECT_TRUE(HttpsURL("http://[::1]:9/sub"));
  EXPECT_FALSE(HttpsURL("http://panel.example/sub"));
  EXPECT_FALSE(HttpsURL("https://u:p@panel.example/sub"));
  EXPECT_FALSE(HttpsURL("https://panel.example/" + std::string(4096, 'a')));
  EXPECT_EQ(SubKey("  https://panel.example/sub/abc "), SubKey("https://panel.example/sub/abc"));
  EXPECT_EQ(SubKey("https://panel.example/sub/abc").size(), 12u);
  EXPECT_EQ(SubKey(" "), "");
}

TEST(Frame, TokenIsCheckedBeforeAnythingIsSent) {
  // The base would fail; the token check comes first.
  Client client{.Base = "http://api.orvanta.test"};
  for (const std::string& token : {std::string(63, 'a'), std::string(63, 'a') + "A", std::string()}) {
    auto r = client.Account(Context::Background(), token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNoToken)) << r.error().Message();
  }
  auto rev = client.Rev(Context::Background(), "short");
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().Message(), "clientapi: API только по https");
}

TEST(Frame, Numbers) {
  EXPECT_EQ(Num("3.9"), 3);
  EXPECT_EQ(Num("-2.5"), -2);
  EXPECT_EQ(Num("3e10"), 0);
  EXPECT_EQ(Num("abc"), 0);
  EXPECT_EQ(Num(""), 0);
  EXPECT_EQ(Num64("123456789012"), 123456789012);
  EXPECT_EQ(Num64("-5"), 0);
  EXPECT_EQ(Num64("7.9"), 7);
  EXPECT_EQ(Num64("1e30"), INT64_MAX);
  EXPECT_EQ(Num64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(FNum("2.5"), 2.5);
  EXPECT_EQ(FNum("-1"), 0);
  EXPECT_EQ(FNum("1e400"), 0);
}

TEST(Frame, RetryAfter) {
  auto now = *text::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(RetryAfter("7200", "", now), 1h);
  EXPECT_EQ(RetryAfter(" 30 ", "", now), 30s);
  EXPECT_EQ(RetryAfter("0", "2.5", now), 2500ms);
  EXPECT_EQ(RetryAfter("", "", now), 0ms);
  EXPECT_EQ(RetryAfter("Sun, 06 Nov 1994 08:50:37 GMT", "", now), 60s);
  EXPECT_EQ(RetryAfter("Sunday, 06-Nov-94 08:49:47 GMT", "", now), 10s);
  EXPECT_EQ(RetryAfter("Sun Nov  6 08:49:27 1994", "4", now), 4s);  // a past date leaves the envelope's
  EXPECT_EQ(RetryAfter("-5", "nan", now), 0ms);
}

TEST(Frame, FlexTime) {
  auto at = [](const char* json) {
    auto v = json::Parse(json);
    auto t = FlexTime(&*v);
    return t ? text::FormatRfc3339(*t) : "error";
  };
  EXPECT_EQ(at("1700000000"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(at("1700000000123"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(at("\"2024-02-29\""), "2024-02-29T00:00:00Z");
  EXPECT_EQ(at("\"2024-02-29 10:11:12\""), "2024-02-29T10:11:12Z");
  EXPECT_EQ(at("\"2024-02-29T10:11:12.123456\""), "2024-02-29T10:11:12Z");
  EXPECT_EQ(at("\"2024-02-29T10:11:12+03:00\""), "2024-02-29T07:11:12Z");
  EXPECT_EQ(at("\"\""), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at("\"yesterday\""), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at("-5"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at("1e300"), "1970-01-01T00:00:00Z");
  // Numbers beyond the clock's range are no time, whatever calendar they mean: 9999-12-31, and it in milliseconds.
  EXPECT_EQ(at("4102444800"), "2100-01-01T00:00:00Z");
  EXPECT_EQ(at("253402300799"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at("253402300799000"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(at("true"), "1970-01-01T00:00:00Z");
}

class Lab : public testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  Client client() const {
    return Client{.HTTP = testlab::LabHTTP(), .UserAgent = "OrvantaVPN/test", .DeviceKey = "0123456789ab"};
  }
  static void answer(const std::string& path, int status, std::string body, json::Object headers = {}) {
    ASSERT_TRUE(labctl::Script(testlab::Answer(path, status, std::move(body), std::move(headers))));
  }
};

// What a call gave: the refusal's code, status, reason, wait and figures, or the sentinel and message.
std::string outcome(const base::Status& s) {
  if (s) return "ok";
  if (const auto* e = AsError(s.error())) {
    return e->Code + " " + std::to_string(e->Status) + (e->Reason.empty() ? "" : " " + e->Reason) +
           (e->RetryAfter > 0ms ? " " + std::to_string(e->RetryAfter.count()) + "ms" : "") +
           (e->Limit ? " " + std::to_string(e->Used) + "/" + std::to_string(e->Limit) : "");
  }
  for (const auto* k : {&ErrUnreachable, &ErrBadResponse, &ErrTooLarge}) {
    if (s.error().Is(*k)) return s.error().Message();
  }
  return "other: " + s.error().Message();
}

TEST_F(Lab, AnswersMapToTypedErrors) {
  struct Case {
    const char* path;
    int status;
    const char* body;
    json::Object headers;
    const char* want;
  };
  const Case cases[] = {
      {"/rev", 401, "{}", {}, "clientapi: непонятный ответ сервера: HTTP 401"},
      {"/account", 401, R"({"ok":false,"error":"signed_out"})", {}, "signed_out 401"},
      {"/account", 401, "<html>", {}, "unauthorized 401"},
      {"/account", 401, R"({"ok":true,"error":"signed_out"})", {}, "unauthorized 401"},
      {"/account", 429, "{}", {{"Retry-After", "7200"}}, "rate_limited 429 3600000ms"},
      {"/account", 429, R"({"retry_after":2.5})", {{"Retry-After", "0"}}, "rate_limited 429 2500ms"},
      {"/account", 403, R"({"ok":false,"error":"blocked"})", {}, "blocked 403"},
      {"/account", 403, R"({"ok":false,"error":"forbidden"})", {}, "forbidden 403"},
      {"/account", 403, R"({"ok":false,"error":"odd_code"})", {}, "clientapi: непонятный ответ сервера: HTTP 403"},
      {"/account", 413, "", {}, "clientapi: слишком большой запрос: сервер не принял (HTTP 413)"},
      {"/account",
       400,
       R"({"reason":"too_large"})",
       {},
       "clientapi: слишком большой запрос: сервер не принял (HTTP 400)"},
      {"/login-link/redeem", 410, R"({"ok":false,"error":"gone","reason":"used"})", {}, "gone 410 used"},
      {"/login-link/redeem", 400, R"({"error":"limit_full","used":3,"limit":"3"})", {}, "limit_full 400 3/3"},
      {"/account", 410, R"({"ok":false,"error":"gone"})", {}, "not_found 410"},
      {"/account", 302, R"({"error":"no_subscription"})", {}, "no_subscription 302"},
      {"/account",
       302,
       "",
       {{"Location", "https://elsewhere.orvanta.test/"}},
       "clientapi: непонятный ответ сервера: HTTP 302"},
      {"/account",
       503,
       R"({"error":"unavailable","reason":"busy"})",
       {{"Retry-After", "30"}},
       "unavailable 503 busy 30000ms"},
      {"/account", 503, "", {}, "clientapi: сервер недоступен: HTTP 503"},
      {"/account", 404, "", {}, "not_found 404"},
      {"/account", 204, "", {}, "clientapi: непонятный ответ сервера: HTTP 204"},
      {"/account", 200, "<html></html>", {}, "clientapi: непонятный ответ сервера: не JSON"},
      {"/account", 200, R"({"ok":false})", {}, "internal 200"},
      {"/account", 200, R"({"ok":false,"error":"odd_code"})", {}, "internal 200"},
      {"/account", 200, R"({"daysLeft":3})", {}, "clientapi: непонятный ответ сервера: нет поля ok"},
      {"/account", 200, R"({"ok":"yes"})", {}, "clientapi: непонятный ответ сервера: не JSON"},
      {"/account", 200, R"({"ok":true,"daysLeft":"many"})", {}, "clientapi: непонятный ответ сервера: поля ответа"},
      {"/account", 200, R"({"ok":true,"trial":1})", {}, "clientapi: непонятный ответ сервера: поля ответа"},
      {"/rev", 200, R"({"rev":5})", {}, "ok"},
  };
  auto c = client();
  for (const auto& t : cases) {
    answer(t.path, t.status, t.body, t.headers);
    auto ctx = Context::Background().WithTimeout(20s);
    base::Status r = base::Ok();
    if (std::string_view(t.path) == "/account") {
      if (auto a = c.Account(ctx, kToken); !a) r = base::Fail(a.error());
    } else if (auto d = c.Do(ctx, "POST", t.path, kToken, Body::None(), 64 * 1024); !d) {
      r = base::Fail(d.error());
    }
    EXPECT_EQ(outcome(r), t.want) << t.path << " " << t.status << " " << t.body;
  }
}

TEST_F(Lab, SizeCapAndCutBodies) {
  auto c = client();
  std::string exact = R"({"rev":1,"pad":")";
  exact += std::string(4096 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  answer("/rev", 200, exact);
  EXPECT_TRUE(c.Rev(Context::Background().WithTimeout(20s), ""));
  answer("/rev", 200, exact + " ");
  auto big = c.Rev(Context::Background().WithTimeout(20s), "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "clientapi: непонятный ответ сервера: слишком большой ответ");

  // A 200 cut short is a broken connection, over either protocol, not an answer that is no JSON.
  for (http::Protocol protocol : {http::Protocol::kAuto, http::Protocol::kHttp1}) {
    http::ClientOptions o = testlab::LabOptions();
    o.protocol = protocol;
    c.HTTP = std::make_shared<const http::Client>(o);
    auto cut = testlab::Answer("/account", 200, R"({"ok":true,"daysLeft":30,"trial":false})");
    cut.Set("cutAfter", 10);
    ASSERT_TRUE(labctl::Script(cut));
    auto r = c.Account(Context::Background().WithTimeout(20s), kToken);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("ответ оборвался"), std::string::npos) << r.error().Message();
    auto sent = labctl::Requests("api.orvanta.test", "/client/v1/account");
    ASSERT_TRUE(sent && !sent->empty());
    EXPECT_EQ(*sent->back().Find("protocol")->AsString(), protocol == http::Protocol::kHttp1 ? "http/1.1" : "h2");
  }
}

TEST_F(Lab, DeadlineIsTheCallsOwnAndMatchable) {
  auto slow = testlab::Answer("/account", 200, R"({"ok":true})");
  slow.Set("delayMs", 5000);
  ASSERT_TRUE(labctl::Script(slow));
  auto c = client();
  c.Timeout = 300ms;
  auto r = c.Account(Context::Background(), kToken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(base::errc::kDeadline)) << r.error().Message();
}

TEST_F(Lab, HeadersFollowThePath) {
  auto c = client();
  answer("/account", 200, R"({"ok":true})");
  answer("/cabinet-link", 200, R"({"ok":true,"url":"https://www.orvanta.test/c/1","expiresIn":60})");
  answer("/support", 200, R"({"ok":true})");
  ASSERT_TRUE(c.Account(Context::Background().WithTimeout(20s), kToken));
  ASSERT_TRUE(c.CabinetLink(Context::Background().WithTimeout(20s), kToken, "renew"));
  ASSERT_TRUE(c.Support(Context::Background().WithTimeout(20s), kToken));
  auto reqs = labctl::Requests("api.orvanta.test");
  ASSERT_TRUE(reqs) << reqs.error().Message();
  ASSERT_EQ(reqs->size(), 3u);
  const auto &account = (*reqs)[0], &cabinet = (*reqs)[1], &support = (*reqs)[2];
  for (const auto* r : {&account, &cabinet, &support}) {
    EXPECT_EQ(labctl::Header(*r, "authorization"), "Bearer " + kToken);
    EXPECT_EQ(labctl::Header(*r, "accept"), "application/json");
    EXPECT_EQ(labctl::Header(*r, "x-client-caps"), "sublink");
    EXPECT_EQ(labctl::Header(*r, "user-agent"), "OrvantaVPN/test");
  }
  EXPECT_EQ(labctl::Header(account, "x-device-key"), "0123456789ab");
  EXPECT_EQ(labctl::Header(support, "x-device-key"), "");
  EXPECT_EQ(labctl::Header(cabinet, "x-device-key"), "");
  EXPECT_EQ(labctl::Header(cabinet, "x-accept-cabinet"),
            "www.orvanta.test,api.orvanta.test,orvanta-vpn.test,www.orvanta-vpn.test,orvanta.test");
  EXPECT_EQ(labctl::Header(cabinet, "content-type"), "application/json");
  EXPECT_EQ(*cabinet.Find("body")->AsString(), R"({"open":"renew"})");
  EXPECT_EQ(labctl::Header(account, "content-type"), "");
}

}  // namespace
}  // namespace clientapi
