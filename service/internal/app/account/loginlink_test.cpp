// Login by a code from the web cabinet, with the platform flag that this platform keeps off turned on in process.
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/account/login.hpp"

namespace app {
namespace {

// Drives login.link.preview and login.link.redeem through a running Service against scripted
// backend answers, then checks the reply, the login state and the requests that the backend
// received. LinkLab adds to AccountLab a start with the link limit turned on, a helper that
// scripts answers and one that reads back the retry tokens sent. Each scripted answer has to be in
// place before the call that consumes it.
const std::string kCode(40, 'q');

class LinkLab : public AccountLab {
 protected:
  // The short LoginRetry keeps the waits between repeated redeem tries from slowing the tests.
  std::unique_ptr<Service> startWithLinks() {
    Deps d = deps();
    d.Limits.LoginLink = true;
    d.Timing.LoginRetry = 10ms;
    auto s = Service::New(&rec_, std::move(d)).value();
    EXPECT_TRUE(s->Start());
    return s;
  }
  static void answer(std::string_view path, int status, std::string body, int times = 1) {
    ASSERT_TRUE(labctl::Script(json::Object{{"host", "api.orvanta.test"},
                                            {"path", "/client/v1" + std::string(path)},
                                            {"status", status},
                                            {"body", std::move(body)},
                                            {"times", times}}));
  }
  // The lab records a request's body as a string, so it is parsed again here to reach retry. The
  // tokens come out in the order of the recorded requests.
  static std::vector<std::string> retries() {
    std::vector<std::string> out;
    auto requests = labctl::Requests("api.orvanta.test", "/client/v1/login-link/redeem");
    for (const auto& r : *requests) {
      auto body = json::Parse(*r.Find("body")->AsString()).value();
      out.push_back(*body.Find("retry")->AsString());
    }
    return out;
  }
};

// The code has the same shape as the one that logs in below, so bad_params comes from the flag
// being off and not from the code.
TEST_F(LinkLab, OffOnThisPlatform) {
  auto s = start();
  for (const char* method : {"login.link.preview", "login.link.redeem"}) {
    auto r = call(*s, method, R"({"code":")" + kCode + "\"}");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "bad_params") << method;
  }
}

TEST_F(LinkLab, CodesOfTheWrongShapeAskNothing) {
  auto s = startWithLinks();
  // The first two miss the length at either end; the third, 41 characters, lies between them and
  // fails on its plus sign.
  for (const std::string& code : {std::string(31, 'a'), std::string(65, 'a'), std::string(40, 'a') + "+"}) {
    EXPECT_EQ(call(*s, "login.link.redeem", R"({"code":")" + code + "\"}").error->code, "link_failed");
  }
  EXPECT_TRUE(labctl::Requests("api.orvanta.test")->empty());
}

TEST_F(LinkLab, PreviewThenRedeemLogsIn) {
  auto s = startWithLinks();
  answer("/login-link/preview", 200, R"({"ok":true,"account":{"label":"Аня"},"expiresIn":90})");
  auto preview = call(*s, "login.link.preview", R"({"code":")" + kCode + "\"}");
  EXPECT_EQ(preview.result.text(), R"({"label":"Аня","expiresIn":90})");  // "same" left out: not told

  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"daysLeft", 3}, {"subUrl", kLink}}));
  ASSERT_TRUE(labctl::SeedSubscription(kPath, kServers));
  answer("/login-link/redeem", 200,
         R"({"ok":true,"state":"approved","client_token":")" + kToken + R"(","sub_url":")" + kLink + "\"}");
  EXPECT_EQ(member(call(*s, "login.link.redeem", R"({"code":")" + kCode + "\"}"), "state"), "approved");
  EXPECT_TRUE(s->Status().loggedIn);
  EXPECT_EQ(s->login().CurrentToken(), kToken);
  EXPECT_FALSE(files::Exists(dir_ / "owner.bin"));  // no owner is recorded by a link
}

TEST_F(LinkLab, AnUnreachableRedeemRepeatsItsRetryToken) {
  auto s = startWithLinks();
  // One redeem call uses up all three 503 answers before it gives up with link_busy.
  answer("/login-link/redeem", 503, "", 3);
  EXPECT_EQ(call(*s, "login.link.redeem", R"({"code":")" + kCode + "\"}").error->code, "link_busy");
  answer("/login-link/redeem", 410, R"({"ok":false,"error":"gone"})");
  EXPECT_EQ(call(*s, "login.link.redeem", R"({"code":")" + kCode + "\"}").error->code, "link_gone");
  answer("/login-link/redeem", 410, R"({"ok":false,"error":"gone"})");
  call(*s, "login.link.redeem", R"({"code":")" + std::string(40, 'z') + "\"}");
  auto sent = retries();
  // Three tries by the first call, one repeat of the same code and one request for the other code
  // make 5.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].size(), 24u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(sent[i], sent[0]);  // three tries and the repeat of the same code
  EXPECT_NE(sent[4], sent[0]);                              // another code: a new token
}

TEST_F(LinkLab, ATokenWithABadLinkIsRevokedAtOnce) {
  auto s = startWithLinks();
  ASSERT_TRUE(labctl::SeedAccount(kToken, json::Object{{"daysLeft", 3}}));
  answer("/login-link/redeem", 200,
         R"({"ok":true,"state":"approved","client_token":")" + kToken + R"(","sub_url":"http://127.0.0.1/s"})");
  EXPECT_EQ(call(*s, "login.link.redeem", R"({"code":")" + kCode + "\"}").error->code, "link_failed");
  EXPECT_FALSE(s->Status().loggedIn);
  // The refusal must also reach the backend: the token was already issued there, so it is signed
  // out and not just left unused.
  EXPECT_EQ(json::Write(*labctl::AccountState(kToken)->Find("signedOut")), "true");
}

}  // namespace
}  // namespace app
