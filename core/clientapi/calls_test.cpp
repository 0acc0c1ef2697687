// The account's endpoints against scripted backend answers: what each reads, checks and refuses.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/time.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/clientapi/loginlink.hpp"
#include "core/clientapi/testlab.hpp"

namespace clientapi {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Passes the token pattern that Do checks before it sends, so the calls below reach their scripted
// answers instead of ending in ErrNoToken.
const std::string kToken(64, 'b');

// Every test starts with a lab reset. Tests that count requests, or expect none at all, rely on it
// leaving nothing behind from the test before.
class Calls : public testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  // Each call gets a fresh 20 s, longer than the 15 s that Do applies when Timeout is 0, so the
  // client's own limit is the one that ends a stuck call.
  static Context ctx() { return Context::Background().WithTimeout(20s); }
  // ASSERT_TRUE leaves just this helper when scripting fails. The test itself carries on and then
  // fails at its own checks.
  static void answer(const std::string& path, std::string body, int status = 200) {
    ASSERT_TRUE(labctl::Script(testlab::Answer(path, status, std::move(body))));
  }
  // A missing request, a request without a body and a body that is not JSON all yield a default
  // value, so a comparison on the written text fails instead of dereferencing nothing.
  static json::Value lastBody() {
    auto reqs = labctl::Requests("api.orvanta.test");
    if (!reqs || reqs->empty() || !reqs->back().Find("body")) return {};
    auto v = json::Parse(*reqs->back().Find("body")->AsString());
    return v ? *v : json::Value();
  }
  // Timeout and Base keep their defaults, so these tests also run through the built-in base
  // address. The device key has to be set because RenameDevice refuses to work without one.
  Client client_{.HTTP = testlab::LabHTTP(), .DeviceKey = "0123456789ab"};
};

TEST_F(Calls, AccountReadsWhatItCanAndDropsWhatIsUnsafe) {
  // One answer mixes usable and unusable members. Unusable ones must come out empty while the call
  // as a whole still succeeds.
  answer("/account", R"({"ok":true,"daysLeft":3.9,"devicesUsed":2,"devicesKnown":false,"devicesLimit":5,
    "expiresAt":1700000000000,"subUrl":" http://panel.orvanta.test/s/1 ","deviceName":"Мой\tПК",
    "state":"GRACE","mobile":{"active":false,"subUrl":"http://panel.orvanta.test/m"}})");
  auto a = client_.Account(ctx(), kToken);
  ASSERT_TRUE(a) << a.error().Message();
  // Fractions are cut, not rounded: 3.9 days become 3.
  EXPECT_EQ(a->DaysLeft, 3);
  EXPECT_TRUE(a->Active);
  EXPECT_FALSE(a->DevicesKnown);
  // The answer says 2, but with devicesKnown false the count is not kept, and the summary prints
  // "?/5".
  EXPECT_EQ(a->DevicesUsed, 0);
  // 1700000000000 is read as milliseconds; as seconds it would lie far beyond 2023.
  EXPECT_EQ(text::FormatRfc3339(a->ExpiresAt), "2023-11-14T22:13:20Z");
  EXPECT_EQ(a->SubURL, "");  // plain http to a public host is dropped, silently
  // The tab is removed, not turned into a space, so the two words join.
  EXPECT_EQ(a->DeviceName, "МойПК");
  // States match by exact case: "GRACE" is dropped here, while " grace " further down is trimmed
  // and kept.
  EXPECT_EQ(a->State, "");
  ASSERT_TRUE(a->Mobile);
  // The package is inactive, so its plain http link is left out quietly. The last case of this
  // test makes the same kind of link an error by setting active to true.
  EXPECT_EQ(a->Mobile->SubURL, "");
  EXPECT_EQ(a->Text(),
            "аккаунт: дней 3, действует true, состояние ?, пробный false, устройств ?/5, ссылка подписки false, "
            "мобильный: активен false, ГБ 0.0/0.0, ссылка false, вход на сайте: ?");

  answer("/account", R"({"ok":true,"daysLeft":-2,"devicesUsed":1,"devicesLimit":3,"state":" grace ",
    "subUrl":"https://panel.orvanta.test/s/abc","endedAt":"2024-05-01","graceUntil":"2024-05-04 00:00:00",
    "graceTraffic":{"usedBytes":3145728,"totalBytes":10485760},"webCabinet":{"linked":true},
    "mobile":{"active":true,"gbLeft":1.25,"gbTotal":10,"subUrl":"https://panel.orvanta.test/m/1"}})");
  a = client_.Account(ctx(), kToken);
  ASSERT_TRUE(a) << a.error().Message();
  // The scripted answer has no "active" member: -2 days left gives false, where 3 days gave true
  // above.
  EXPECT_FALSE(a->Active);
  EXPECT_EQ(a->SubURL, "https://panel.orvanta.test/s/abc");
  // The key is the fingerprint of the link as stored, so both sides must go through the same
  // SubKey.
  EXPECT_EQ(a->SubKey, SubKey(a->SubURL));
  EXPECT_EQ(a->State, "grace");
  EXPECT_EQ(text::FormatRfc3339(a->EndedAt), "2024-05-01T00:00:00Z");
  EXPECT_EQ(text::FormatRfc3339(a->GraceUntil), "2024-05-04T00:00:00Z");
  ASSERT_TRUE(a->GraceTraffic);
  // 3145728 of 10485760 bytes are used, 3 of 10 MB in the summary, so the allowance is not spent.
  EXPECT_FALSE(a->GraceTraffic->Out());
  EXPECT_EQ(a->Mobile->SubKey, SubKey("https://panel.orvanta.test/m/1"));
  // Negative days print as 0, and 1.25 prints as 1.2 because the exact half goes to the even
  // digit.
  EXPECT_EQ(a->Text(),
            "аккаунт: дней 0, действует false, состояние grace (трафик 3/10 МБ), пробный false, устройств 1/3, "
            "ссылка подписки true, мобильный: активен true, ГБ 1.2/10.0, ссылка true, вход на сайте: true");
  // The summary may say that links exist but must not contain them; the host name stands in for
  // the whole link.
  EXPECT_EQ(a->Text().find("panel"), std::string::npos);

  answer("/account", R"({"ok":true,"mobile":{"active":true,"subUrl":"http://panel.orvanta.test/m"}})");
  auto bad = client_.Account(ctx(), kToken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadResponse));
  EXPECT_EQ(bad.error().Message(), "clientapi: непонятный ответ сервера: ссылка «Мобильного интернета» не https");
}

TEST_F(Calls, RenameChecksLocallyAndCleansTheAnswer) {
  // One limit applies on the way out, where 51 characters are refused, and another on the way in,
  // where the answer's name is cut to 64.
  auto tooLong = client_.RenameDevice(ctx(), kToken, std::string(51, 'n'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(ErrTooLarge));
  // No answer is scripted yet, so the missing device key has to be refused locally.
  Client noKey{.HTTP = client_.HTTP};
  EXPECT_TRUE(IsCode(noKey.RenameDevice(ctx(), kToken, "pc").error(), "device_not_found"));

  answer("/device-name", R"({"ok":true,"deviceName":")" + std::string(70, 'x') + "\"}");
  auto name = client_.RenameDevice(ctx(), kToken, " Рабочий\tноутбук ");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, std::string(64, 'x'));
  // The name is cleaned before it is sent as well: outer spaces go, and the inner tab vanishes.
  EXPECT_EQ(json::Write(lastBody()), R"({"name":"Рабочийноутбук"})");
}

TEST_F(Calls, LinksMustBeHttps) {
  answer("/renew-link", R"({"ok":true,"url":"http://www.orvanta.test/pay","expiresIn":-5})");
  auto bad = client_.RenewLink(ctx(), kToken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "clientapi: непонятный ответ сервера: ссылка продления не https");
  // Spaces around the link are trimmed before it is checked, and a negative lifetime counts as 0
  // seconds.
  answer("/renew-link", R"({"ok":true,"url":" https://www.orvanta.test/pay ","expiresIn":-5})");
  auto ok = client_.RenewLink(ctx(), kToken);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->URL, "https://www.orvanta.test/pay");
  EXPECT_EQ(ok->Text(), "ссылка продления на 0 с");
  // The request has no parameters but still carries an empty JSON object, not an empty body.
  EXPECT_EQ(json::Write(lastBody()), "{}");
}

TEST_F(Calls, SupportTickets) {
  answer("/support", R"({"ok":true,"ticket":null})");
  auto none = client_.Support(ctx(), kToken);
  ASSERT_TRUE(none) << none.error().Message();
  // The call succeeded; this looks at the inner optional, which is empty when the user has no
  // ticket.
  EXPECT_FALSE(*none);

  answer("/support", R"({"ok":true,"ticket":{"id":12,"status":"open","messages":[
    {"id":1,"from":"support","text":"Здравствуйте","at":"2024-01-02T03:04:05Z"},
    {"id":"2","from":"bot","text":"?"}]}})");
  auto t = client_.Support(ctx(), kToken);
  ASSERT_TRUE(t && *t) << (t ? "none" : t.error().Message());
  EXPECT_EQ((*t)->ID, 12);
  ASSERT_EQ((*t)->Messages.size(), 2u);
  EXPECT_EQ((*t)->Messages[0].From, "support");
  // Any sender other than "support" is expected to show as "user", here "bot".
  EXPECT_EQ((*t)->Messages[1].From, "user");
  // A message id written as a string is not converted: "2" gives 0, and the message is kept.
  EXPECT_EQ((*t)->Messages[1].ID, 0);

  // Blank text and a lone 0xff byte, which is not valid UTF-8, are both refused as bad_request.
  for (const std::string& text : {std::string("   "), std::string("\xff")}) {
    EXPECT_TRUE(IsCode(client_.SupportSend(ctx(), kToken, text).error(), "bad_request"));
  }
  std::string words;
  // Each letter takes two bytes, so 2001 characters are 4002 bytes. Dropping two bytes below
  // leaves 2000 characters, which shows that the limit counts characters.
  for (int i = 0; i < 2001; ++i) words += "ж";
  EXPECT_TRUE(client_.SupportSend(ctx(), kToken, words).error().Is(ErrTooLarge));
  answer("/support", R"({"ok":true,"ticket":{"id":1,"status":"open","messages":[]}})");
  EXPECT_TRUE(client_.SupportSend(ctx(), kToken, words.substr(2)));  // exactly 2000 characters
  // After sending, a ticket has to come back. An answer without one is an error here, although
  // reading treats a null ticket as "none".
  answer("/support", R"({"ok":true})");
  auto lost = client_.SupportSend(ctx(), kToken, "hi");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "clientapi: непонятный ответ сервера: нет тикета в ответе");
}

TEST_F(Calls, ReportIdsAndBody) {
  EXPECT_TRUE(client_.Report(ctx(), kToken, "{}", false, "").error().Is(ErrNoConsent));
  EXPECT_TRUE(IsCode(client_.Report(ctx(), kToken, "{oops", true, "").error(), "bad_request"));
  EXPECT_TRUE(client_.Report(ctx(), kToken, "{}", true, std::string(1001, 'c')).error().Is(ErrTooLarge));
  // The padding alone is 512 KiB, and the JSON around it adds 10 bytes, which puts the report over
  // the limit.
  std::string huge = "{\"pad\":\"" + std::string(512 * 1024, 'p') + "\"}";
  EXPECT_TRUE(client_.Report(ctx(), kToken, huge, true, "").error().Is(ErrTooLarge));

  struct Case {
    const char* answer;
    const char* id;  // empty: "нет номера отчёта"
  };
  // A numeric id is returned as its text; null, absent and backslash-bearing ids all end in the
  // same error.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"ok":true,"id":12345})", "12345"},
           {R"({"ok":true,"id":"r-7"})", "r-7"},
           {R"({"ok":true,"id":null})", ""},
           {R"({"ok":true})", ""},
           {R"({"ok":true,"id":"a\\\\b"})", ""},
       }) {
    answer("/report", c.answer);
    auto id = client_.Report(ctx(), kToken, "{ \"a\" : [1, 2] }", true, "  спасибо ");
    if (*c.id) {
      ASSERT_TRUE(id) << c.answer << ": " << id.error().Message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id) << c.answer << ": " << *id;
      EXPECT_EQ(id.error().Message(), "clientapi: непонятный ответ сервера: нет номера отчёта");
    }
  }
  answer("/report", "{\"ok\":true,\"id\":\"" + std::string(65, '9') + "\"}");
  EXPECT_FALSE(client_.Report(ctx(), kToken, "{}", true, ""));
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/report");
  ASSERT_TRUE(reqs && !reqs->empty());
  // The first recorded request is the loop's first, so the four refusals above it sent nothing.
  // The report is re-encoded without its spaces, and the comment is trimmed.
  EXPECT_EQ(*reqs->front().Find("body")->AsString(), R"({"comment":"спасибо","consent":true,"report":{"a":[1,2]}})");
}

TEST_F(Calls, RevisionsReadTheLinkKeysOnlyWithAToken) {
  const char* body = R"({"rev":42,"urgent":true,"signedOut":true,"sub":{"key":null,"mobileKey":"ABCDEF012345"}})";
  answer("/rev", body);
  // A malformed token does not fail this call. It goes out without the Authorization header, and
  // the account-bound members of the answer are ignored.
  auto anon = client_.Rev(ctx(), "not-a-token");
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_EQ(anon->Rev, 42);
  EXPECT_FALSE(anon->SignedOut);
  EXPECT_FALSE(anon->Sub);
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/rev");
  ASSERT_TRUE(reqs && !reqs->empty());
  EXPECT_EQ(labctl::Header(reqs->back(), "authorization"), "");

  answer("/rev", body);
  auto known = client_.Rev(ctx(), kToken);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_TRUE(known->SignedOut);
  ASSERT_TRUE(known->Sub);
  // A null key means "known, and there is no link", which differs from an absent one. The
  // upper-case mobile key is not accepted and stays unknown.
  EXPECT_TRUE(known->Sub->KeyKnown);
  EXPECT_EQ(known->Sub->Key, "");
  EXPECT_FALSE(known->Sub->MobileKeyKnown);

  // The revision must be a whole, non-negative JSON number; even the string "7" is refused. Do
  // lets "{}" through, since "/rev" needs no "ok", so the endpoint itself must reject it.
  for (const char* bad : {R"({"rev":null})", R"({})", R"({"rev":-1})", R"({"rev":1.5})", R"({"rev":"7"})"}) {
    answer("/rev", bad);
    auto r = client_.Rev(ctx(), kToken);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrBadResponse)) << bad;
  }
}

TEST_F(Calls, ServerTimeFromTheDateOfAnyAnswer) {
  ASSERT_TRUE(
      labctl::Script(testlab::Answer("/rev", 404, "", json::Object{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}})));
  auto t = client_.ServerTime(ctx());
  ASSERT_TRUE(t) << t.error().Message();
  // The header has whole seconds only, so half a second is added to land in the middle: 37 becomes
  // 37.5.
  EXPECT_EQ(text::FormatRfc3339Nano(t->Server), "1994-11-06T08:49:37.5Z");
  EXPECT_GT(t->Offset, std::chrono::hours(24 * 365 * 20));
}

}  // namespace
}  // namespace clientapi

namespace clientapi {
namespace {

// Gives the login-link tests a suite name of their own with the same lab setup and client.
class LoginLink : public Calls {};

TEST_F(LoginLink, CodesAreCheckedBeforeSending) {
  // 31 and 65 characters are out of range, and a dot is outside the alphabet. Codes of 32 and 64
  // characters are used successfully in the tests below.
  for (const std::string& code : {std::string(31, 'a'), std::string(32, 'a') + ".", std::string(65, 'a')}) {
    EXPECT_TRUE(IsCode(client_.LoginLinkPreview(ctx(), code, "").error(), "bad_request")) << code;
    EXPECT_TRUE(IsCode(client_.LoginLinkRedeem(ctx(), code, "").error(), "bad_request")) << code;
  }
  EXPECT_TRUE(IsCode(client_.LoginLinkRedeem(ctx(), std::string(40, 'a'), "short").error(), "bad_request"));
  auto reqs = labctl::Requests("api.orvanta.test");
  ASSERT_TRUE(reqs);
  EXPECT_TRUE(reqs->empty());
}

TEST_F(LoginLink, PreviewLabels) {
  // 64 characters, the longest length used with success, including the underscore, the dash and
  // digits.
  const std::string code = std::string(60, 'Z') + "_-09";
  // A zero-width space and a control character leave nothing visible, so the default label takes
  // over.
  answer("/login-link/preview", R"({"ok":true,"account":{"label":"\u200b\u0007"},"expiresIn":-3})");
  auto p = client_.LoginLinkPreview(ctx(), code, "malformed");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Label, "аккаунт Orvanta VPN");
  EXPECT_FALSE(p->Same);
  EXPECT_EQ(p->ExpiresIn, 0);
  auto reqs = labctl::Requests("api.orvanta.test");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  // The malformed token is dropped and the preview still goes out, identified by the device key.
  EXPECT_EQ(labctl::Header(reqs->front(), "authorization"), "");
  EXPECT_EQ(labctl::Header(reqs->front(), "x-device-key"), "0123456789ab");

  answer("/login-link/preview", R"({"ok":true,"same":true,"account":{"label":")" + std::string(40, 'L') + "\"}}");
  p = client_.LoginLinkPreview(ctx(), code, kToken);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Label, std::string(32, 'L'));
  EXPECT_EQ(p->Same, true);
}

TEST_F(LoginLink, RedeemMustBeApprovedWithATokenAndAnHttpsLink) {
  const std::string code(32, 'k');
  const std::string token(64, 'e');
  answer("/login-link/redeem", R"({"ok":true,"state":"pending"})");
  EXPECT_EQ(client_.LoginLinkRedeem(ctx(), code, "").error().Message(),
            "clientapi: непонятный ответ сервера: вход по ссылке не подтверждён");
  // Upper-case hex does not count as a token, so this answer is treated as if none had come.
  answer("/login-link/redeem", R"({"ok":true,"state":"approved","client_token":")" + std::string(64, 'E') + "\"}");
  EXPECT_EQ(client_.LoginLinkRedeem(ctx(), code, "").error().Message(),
            "clientapi: непонятный ответ сервера: токен клиента не пришёл");
  // A loopback http link passes HttpsURL, yet redeeming demands https even there.
  answer("/login-link/redeem",
         R"({"ok":true,"state":"approved","client_token":")" + token + R"(","sub_url":"http://127.0.0.1/s"})");
  auto bad = client_.LoginLinkRedeem(ctx(), code, "retry-key-123456");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "clientapi: непонятный ответ сервера: ссылка подписки не https");
  // The backend has already issued the token when the link turns out unusable, so the error
  // carries it and the caller can still get at it.
  ASSERT_TRUE(IssuedToken(bad.error()));
  EXPECT_EQ(IssuedToken(bad.error())->ClientToken, token);
  EXPECT_EQ(json::Write(lastBody()), R"({"code":")" + code + R"(","retry":"retry-key-123456"})");

  answer("/login-link/redeem", R"({"ok":true,"state":"approved","client_token":")" + token +
                                   R"(","sub_url":"https://panel.orvanta.test/s/1","account":{"label":"Аня"}})");
  auto ok = client_.LoginLinkRedeem(ctx(), code, "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Label, "Аня");
  EXPECT_EQ(ok->Text(), "вход по ссылке: аккаунт «Аня», ссылка true, токен true");
}

}  // namespace
}  // namespace clientapi
