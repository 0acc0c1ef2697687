// Downloads from the lab's panel: device headers, redirects, the panel's headers and statuses, masked links.
#include <gtest/gtest.h>

#include "core/clientapi/testlab.hpp"
#include "core/sub/sub.hpp"
#include "lab/control/control.hpp"

namespace sub {
namespace {

using namespace std::chrono_literals;
using base::Context;

const char* kBody = R"([{"remarks":"Германия","outbounds":[{"tag":"proxy","protocol":"vless",
  "settings":{"vnext":[{"address":"de.example","port":443}]}}]}])";
const char* kStubs = R"([{"remarks":"Добро пожаловать","outbounds":[]}])";

class Fetch : public testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  static void answer(json::Object script) {
    if (!script.Find("host")) script.Set("host", "panel.orvanta.test");
    ASSERT_TRUE(labctl::Script(script));
  }
  static Context ctx() { return Context::Background().WithTimeout(20s); }
  Client client_{.HTTP = clientapi::testlab::LabHTTP(),
                 .Device = {.HWID = "0123456789abcdef0123456789abcdef", .OS = "Windows", .OSVersion = " 10.0.22631 "}};
};

TEST_F(Fetch, LinksMustBeHttpsOrLoopback) {
  struct Case {
    const char* link;
    const char* error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://panel.orvanta.test/s/abcdefgh", "sub: ссылка подписки только https (panel.orvanta.test/ab…)"},
           {"ftp://panel.orvanta.test/s/abcdefgh", "sub: неверная ссылка подписки (panel.orvanta.test/ab…)"},
           {"https:///s/abc", "sub: неверная ссылка подписки (sub…)"},
       }) {
    auto r = client_.Fetch(ctx(), c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Loopback http is allowed: nothing listens there, so it fails at the connection.
  auto local = client_.Fetch(ctx(), "http://LocalHost:1/s/x");
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().Is(ErrPanelUnavailable)) << local.error().Message();
}

TEST_F(Fetch, ProfilesUsageAndDeviceHeaders) {
  answer({{"path", "/s/token123456"},
          {"status", 200},
          {"body", kBody},
          {"headers", json::Object{{"subscription-userinfo", "upload=1.9; download=2; total=100; expire=0; x=1"}}}});
  auto s = client_.Fetch(ctx(), " https://panel.orvanta.test/s/token123456 ");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Profiles.size(), 1u);
  EXPECT_EQ(s->Profiles[0].Name, "Германия");
  EXPECT_EQ(s->UploadBytes, 1);
  EXPECT_EQ(s->DownloadBytes, 2);
  EXPECT_EQ(s->TotalBytes, 100);
  EXPECT_EQ(s->ExpiresAt, WallTime{});
  EXPECT_EQ(s->Text(), "подписка: профилей 1, бессрочно, трафик 3/100");

  auto reqs = labctl::Requests("panel.orvanta.test");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  const auto& r = reqs->front();
  EXPECT_EQ(labctl::Header(r, "x-hwid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(labctl::Header(r, "x-device-os"), "Windows");
  EXPECT_EQ(labctl::Header(r, "x-ver-os"), "10.0.22631");
  EXPECT_FALSE(r.Find("headers")->AsObject()->FindExact("x-device-model"));  // empty: not sent
  EXPECT_EQ(labctl::Header(r, "user-agent"), "Happ/4.12.0/Windows/2609151");
  EXPECT_EQ(labctl::Header(r, "accept"), "*/*");
}

TEST_F(Fetch, PanelHeadersAndStatusesTellTheAccountState) {
  struct Case {
    int status;
    const char* body;
    json::Object headers;
    const base::ErrorKind* kind;
    bool usage;  // the error carries the panel's figures
  };
  const Case cases[] = {
      {200, kBody, {{"x-subscription-status", "NOT-FOUND"}}, &ErrLinkGone, false},
      {500, "", {{"x-subscription-status", "not-found"}}, &ErrLinkGone, false},
      {200,
       "garbage",
       {{"x-hwid-max-devices-reached", "YES"}, {"subscription-userinfo", "total=5"}},
       &ErrNoDeviceSlot,
       true},
      {200, kStubs, {{"subscription-userinfo", "expire=1000"}}, &ErrExpired, true},
      {200, kStubs, {{"subscription-userinfo", "upload=5;download=5;total=10"}}, &ErrTrafficLimit, true},
      {200, R"([{"remarks":"Нет свободных устройств","outbounds":[]}])", {}, &ErrNoDeviceSlot, true},
      {200, kStubs, {}, &ErrNotXrayJSON, false},
      // An end the clock cannot hold is no end: placeholder entries with it are not an ended subscription.
      {200, kStubs, {{"subscription-userinfo", "expire=253402300799"}}, &ErrNotXrayJSON, false},
      {200, kStubs, {{"subscription-userinfo", "expire=1767225600000"}}, &ErrNotXrayJSON, false},
      {200, "<html>", {{"x-hwid-not-supported", "1"}}, &ErrNotXrayJSON, false},
      {404, "", {}, &ErrLinkGone, false},
      {410, "", {}, &ErrLinkGone, false},
      {502, "", {}, &ErrPanelUnavailable, false},
  };
  for (const auto& c : cases) {
    answer({{"path", "/s/abc"}, {"status", c.status}, {"body", c.body}, {"headers", c.headers}, {"times", 1}});
    auto r = client_.Fetch(ctx(), "https://panel.orvanta.test/s/abc");
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.status << c.body << ": " << r.error().Message();
    EXPECT_EQ(UsageOf(r.error()) != nullptr, c.usage) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with("(panel.orvanta.test/…)")) << r.error().Message();
  }
  answer({{"path", "/s/abc"},
          {"status", 200},
          {"body", "<html>"},
          {"headers", json::Object{{"x-hwid-not-supported", "1"}}}});
  EXPECT_EQ(
      client_.Fetch(ctx(), "https://panel.orvanta.test/s/abc").error().Message(),
      "sub: ответ не XRAY_JSON (заглушка панели или чужой формат): панель не приняла HWID (panel.orvanta.test/…)");
  answer({{"path", "/s/abc"}, {"status", 200}, {"body", kStubs}});
  EXPECT_EQ(
      client_.Fetch(ctx(), "https://panel.orvanta.test/s/abc").error().Message(),
      "sub: ответ не XRAY_JSON (заглушка панели или чужой формат): в подписке нет серверов (panel.orvanta.test/…)");
}

TEST_F(Fetch, RedirectsNeverCarryTheDeviceElsewhere) {
  answer({{"path", "/s/moved"}, {"redirect", "https://www.orvanta.test/s/new"}});
  answer({{"host", "www.orvanta.test"}, {"path", "/s/new"}, {"status", 200}, {"body", kBody}});
  auto s = client_.Fetch(ctx(), "https://panel.orvanta.test/s/moved");
  ASSERT_TRUE(s) << s.error().Message();
  auto there = labctl::Requests("www.orvanta.test");
  ASSERT_TRUE(there && there->size() == 1);
  for (const char* h : {"x-hwid", "x-device-os", "x-ver-os"}) EXPECT_EQ(labctl::Header(there->front(), h), "") << h;
  EXPECT_EQ(labctl::Header(there->front(), "user-agent"), "Happ/4.12.0/Windows/2609151");

  // The same host keeps them, through a relative location.
  answer({{"path", "/s/a"}, {"redirect", "b"}, {"status", 307}});
  answer({{"path", "/s/b"}, {"status", 200}, {"body", kBody}});
  ASSERT_TRUE(client_.Fetch(ctx(), "https://panel.orvanta.test/s/a"));
  auto here = labctl::Requests("panel.orvanta.test", "/s/b");
  ASSERT_TRUE(here && here->size() == 1);
  EXPECT_NE(labctl::Header(here->front(), "x-hwid"), "");

  answer({{"path", "/s/down"}, {"redirect", "http://panel.orvanta.test/s/x"}});
  auto plain = client_.Fetch(ctx(), "https://panel.orvanta.test/s/down");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "sub: панель недоступна: переадресация на http (panel.orvanta.test/…)");

  for (int i = 1; i <= 5; ++i)
    answer({{"path", "/r/" + std::to_string(i)}, {"redirect", "/r/" + std::to_string(i + 1)}});
  auto loop = client_.Fetch(ctx(), "https://panel.orvanta.test/r/1");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrPanelUnavailable));
  EXPECT_NE(loop.error().Message().find("слишком много переадресаций"), std::string::npos) << loop.error().Message();
  auto chain = labctl::Requests("panel.orvanta.test");
  ASSERT_TRUE(chain);
  int followed = 0;
  for (const auto& r : *chain) followed += r.Find("path")->AsString()->starts_with("/r/");
  EXPECT_EQ(followed, 5);
}

TEST_F(Fetch, BodiesAreReadUpTo16MiB) {
  // The lab's generated bytes are no JSON: a body read whole fails as a foreign format, a longer one on its size.
  auto exact = client_.Fetch(ctx(), "https://panel.orvanta.test/bytes/16777216");
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().Message().find("чужой формат"), std::string::npos) << exact.error().Message();
  auto over = client_.Fetch(ctx(), "https://panel.orvanta.test/bytes/16777217");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrNotXrayJSON));
  EXPECT_NE(over.error().Message().find("ответ больше 16 МБ"), std::string::npos) << over.error().Message();
}

TEST_F(Fetch, CutAndSlowAnswers) {
  // A subscription cut short, over either protocol, is a panel that did not answer, not one in an unknown form.
  for (http::Protocol protocol : {http::Protocol::kAuto, http::Protocol::kHttp1}) {
    http::ClientOptions o = clientapi::testlab::LabOptions();
    o.protocol = protocol;
    Client client = client_;
    client.HTTP = std::make_shared<const http::Client>(o);
    for (int after : {8, 20}) {
      answer({{"path", "/s/cut"}, {"status", 200}, {"body", kBody}, {"cutAfter", after}});
      auto cut = client.Fetch(ctx(), "https://panel.orvanta.test/s/cut");
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().Is(ErrPanelUnavailable)) << after << ": " << cut.error().Message();
    }
    auto sent = labctl::Requests("panel.orvanta.test", "/s/cut");
    ASSERT_TRUE(sent && !sent->empty());
    EXPECT_EQ(*sent->back().Find("protocol")->AsString(), protocol == http::Protocol::kHttp1 ? "http/1.1" : "h2");
  }

  answer({{"path", "/s/slow"}, {"status", 200}, {"body", kBody}, {"delayMs", 5000}});
  auto slow = client_.Fetch(Context::Background().WithTimeout(300ms), "https://panel.orvanta.test/s/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrPanelUnavailable));
  EXPECT_TRUE(slow.error().Is(base::errc::kDeadline)) << slow.error().Message();
}

}  // namespace
}  // namespace sub
