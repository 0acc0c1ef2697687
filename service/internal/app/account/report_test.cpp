// Report upload: the checks, one upload per report, and the secrets that never leave with it.
#include "service/internal/app/account/report.hpp"

#include "base/text/unicode.hpp"
#include "doctor/upload/upload.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/connlog/connlog.hpp"

namespace app {
namespace {

TEST(Scrub, SecretsInEitherFormLongestFirst) {
  const std::string link = "https://panel.orvanta.test/s/abcdefgh?t=1&u=2";
  std::string json = json::Write(json::Value(std::string("link ") + link), json::EncodeOptions{.escape_html = true});
  ASSERT_NE(json.find("\\u0026"), std::string::npos);
  auto [out, n] = ScrubSecrets(json, {link});
  EXPECT_EQ(n, 1);
  EXPECT_EQ(out.find("abcdefgh"), std::string::npos);
  EXPECT_NE(out.find(kSecretMask), std::string::npos);

  // The longer secret goes whole, leaving no fragment of it.
  auto [nested, m] = ScrubSecrets("x-secretvalue-long-y secretvalue", {"secretvalue-long", "secretvalue"});
  EXPECT_EQ(nested, "x-" + std::string(kSecretMask) + "-y " + std::string(kSecretMask));
  EXPECT_EQ(m, 2);
}

// In a report only the string values are scrubbed: a short secret that is also a number's digits, a member's name
// or a literal leaves them alone, and an escape sequence is never cut.
TEST(Scrub, AReportKeepsItsNumbersNamesAndLiterals) {
  std::string report = R"({"createdAt":1731234567,"vpnSign":true,"out":null,"t_ms":[2580,1234],)"
                       R"("note":"login vpn, password 2580, out \u0026 123","raw":"\u1234"})";
  auto [out, n] = ScrubReportSecrets(report, {"2580", "vpn", "out", "123", "true", "null", "u12"});
  EXPECT_EQ(out, R"({"createdAt":1731234567,"vpnSign":true,"out":null,"t_ms":[2580,1234],)"
                 R"("note":"login ‹скрыто›, password ‹скрыто›, ‹скрыто› \u0026 ‹скрыто›","raw":"\u1234"})");
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(json::Parse(out));
}

TEST(Scrub, WhatCountsAsASecret) {
  EXPECT_EQ(ConfigSecrets(R"({"settings":{"vnext":[{"users":[{"id":"0b3c0de0-1111"}]}]}})"),
            std::vector<std::string>{"0b3c0de0-1111"});
  EXPECT_TRUE(ConfigSecrets(R"({"key":{"note":"x"}})").empty());
  EXPECT_EQ(ConfigSecrets(R"({"shortIds":["a1","b2"],"Password":"p","port":443})"),
            (std::vector<std::string>{"a1", "b2", "p"}));
  EXPECT_TRUE(ConfigSecrets("not json").empty());
  EXPECT_EQ(SocksCreds("u1:p2@127.0.0.1:1080"), (std::vector<std::string>{"u1:p2", "u1", "p2"}));
  EXPECT_TRUE(SocksCreds("127.0.0.1:1080").empty());
  EXPECT_EQ(URLParts("https://panel.orvanta.test/s/abc?t=1"),
            (std::vector<std::string>{"/s/abc", "t=1", "panel.orvanta.test/s/abc", "", "s", "abc"}));
  EXPECT_TRUE(URLParts("").empty());
}

class ReportLab : public AccountLab {
 protected:
  // A store with one finished report holding a link it failed to mask.
  void source(Service& s) {
    s.reportUpload().Source.Finished = [](const base::Context&,
                                          std::string_view id) -> tl::expected<ipc::Report, ipc::ErrorInfo> {
      ipc::Report r;
      r.id = std::string(id);
      r.summary = "сеть в порядке; подписка " + kLink;
      return r;
    };
  }
  static std::string send(Service& s, std::string_view id, std::string_view extra = R"(,"consent":true)") {
    auto r = call(s, "doctor.send", R"({"reportId":")" + std::string(id) + "\"" + std::string(extra) + "}");
    return r.error ? r.error->message : member(r, "id");
  }
};

TEST_F(ReportLab, ChecksComeBeforeAnyUpload) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  source(*s);
  EXPECT_EQ(send(*s, "bad", ""), "Отчёт не отправлен: сначала отметьте, что разрешаете его отправить.");
  for (const char* id : {"r-0123456789AB", "r-0123456789a", "x-0123456789ab"}) {
    EXPECT_EQ(send(*s, id), "Неверный номер отчёта.") << id;
  }
  std::string longComment = R"(,"consent":true,"comment":")" + std::string(1001, 'k') + "\"";
  EXPECT_EQ(send(*s, "r-0123456789ab", longComment), "Комментарий длиннее 1000 символов.");
  EXPECT_EQ(labctl::Requests("api.orvanta.test", "/client/v1/report")->size(), 0u);
}

TEST_F(ReportLab, AReportGoesOnceAndScrubbed) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  ASSERT_NE(member(call(*s, "profiles"), "profiles"), "");
  source(*s);

  std::string comment = R"(,"consent":true,"comment":"не работает )" + kLink + "\"";
  std::string id = send(*s, "r-0123456789ab", comment);
  EXPECT_EQ(id, "R-1");
  EXPECT_EQ(send(*s, "r-0123456789ab"), "R-1");  // the first number again, without a second upload
  auto requests = labctl::Requests("api.orvanta.test", "/client/v1/report");
  ASSERT_EQ(requests->size(), 1u);
  // The request's body: its headers carry the token, as every account call does.
  std::string body = json::Write(*(*requests)[0].Find("body"));
  for (const std::string& secret : {kLink, std::string("u-77aa55cc"), std::string("0b3c0de0-1111"), kToken}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(body.find("сеть в порядке"), std::string::npos);

  // Without a core up, an unreachable backend is named as such; the report may then be sent again.
  ASSERT_TRUE(labctl::Script(
      json::Object{{"host", "api.orvanta.test"}, {"path", "/client/v1/report"}, {"status", 503}, {"times", 1}}));
  EXPECT_EQ(send(*s, "r-00000000000f"), "Без VPN сервер Orvanta VPN не отвечает. Подключите VPN и отправьте ещё раз.");
  EXPECT_EQ(send(*s, "r-00000000000f"), "R-2");
}

// The own proxy's short login and numeric password, which the report's numbers and member names also hold: the
// report still goes, with them hidden in its texts only.
TEST_F(ReportLab, AShortOwnProxySecretLeavesTheReportWhole) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  auto set =
      call(*s, "proxy.set", R"({"type":"socks5","host":"proxy.example","port":1080,"user":"vpn","password":"2580"})");
  ASSERT_FALSE(set.error) << set.error->message;
  s->reportUpload().Source.Finished = [](const base::Context&,
                                         std::string_view id) -> tl::expected<ipc::Report, ipc::ErrorInfo> {
    ipc::Report r;
    r.id = std::string(id);
    r.createdAt = 1725801234;
    r.summary = "прокси vpn:2580 не отвечает";
    return r;
  };
  EXPECT_EQ(send(*s, "r-0123456789ab"), "R-1");
  auto requests = labctl::Requests("api.orvanta.test", "/client/v1/report");
  ASSERT_EQ(requests->size(), 1u);
  std::string body = json::Write(*(*requests)[0].Find("body"));
  EXPECT_NE(body.find("1725801234"), std::string::npos) << body;
  EXPECT_EQ(body.find("vpn:2580"), std::string::npos) << body;
}

// The own proxy's three-digit password all through a connection log trimmed to the report's limit: each one masked
// is longer than the password, and the report still goes, trimmed to fit after the masking, not refused for its size.
TEST_F(ReportLab, AReportFullOfShortSecretsFitsOnceTheyAreHidden) {
  peer::SetConsoleSessionFunc([] { return 1u; });
  struct restore {
    ~restore() { peer::SetConsoleSessionFunc(nullptr); }
  } restored;
  seed(kToken);
  auto journal = connlog::Journal::New({});
  auto s = start([&](Deps& d) { d.ConnLog = journal; });
  pairLogin(*s, kToken, kLink);
  auto set =
      call(*s, "proxy.set", R"({"type":"socks5","host":"proxy.example","port":1080,"user":"vpn","password":"123"})");
  ASSERT_FALSE(set.error) << set.error->message;
  source(*s);
  peer::Info owner{.Known = true, .Session = 1, .User = "S-1-5-21-1-1001"};
  s->connLogs().Start(&owner);
  for (int i = 0; i < 20000; ++i) journal->Add("попытка 123: 123 123 123 123 123 123 123 123 123 отклонено");
  ASSERT_TRUE(s->connLogs().Stop(true).kept);

  // The comment too: at its limit before the masking, over it after.
  std::string comment;
  while (text::RuneCount(comment) + 11 <= 1000) comment += "пароль 123 ";
  auto sent =
      call(*s, "doctor.send",
           R"({"reportId":"r-0000000000aa","consent":true,"connLog":true,"comment":")" + comment + "\"}", &owner);
  ASSERT_FALSE(sent.error) << sent.error->message;
  EXPECT_EQ(member(sent, "connLog"), "true");
  auto requests = labctl::Requests("api.orvanta.test", "/client/v1/report");
  ASSERT_EQ(requests->size(), 1u);
  const json::Value* recorded = (*requests)[0].Find("body");
  ASSERT_TRUE(recorded && recorded->AsString());
  auto parsed = json::Parse(*recorded->AsString());
  ASSERT_TRUE(parsed);
  const json::Value* body = &*parsed;
  const json::Value* report = body->Find("report");
  ASSERT_TRUE(report);
  const json::Value* note = body->Find("comment");
  ASSERT_TRUE(note && note->AsString());
  EXPECT_LE(text::RuneCount(*note->AsString()), 1000u);
  EXPECT_EQ(note->AsString()->find("123"), std::string::npos);
  EXPECT_NE(note->AsString()->find(kSecretMask), std::string::npos);
  EXPECT_LE(json::Write(*report).size(), doctor::upload::kReportMax);
  const json::Value* lines = report->Find("connLog")->Find("lines");
  ASSERT_TRUE(lines && lines->AsArray() && !lines->AsArray()->empty());
  const json::Value* dropped = report->Find("connLog")->Find("dropped");
  ASSERT_TRUE(dropped && dropped->AsNumber()) << "the log was trimmed";
  EXPECT_GT(dropped->AsNumber()->Int64().value_or(0), 0);
  for (const auto& line : *lines->AsArray()) {
    ASSERT_TRUE(line.AsString());
    EXPECT_EQ(line.AsString()->find("123"), std::string::npos) << *line.AsString();
  }
}

}  // namespace
}  // namespace app
