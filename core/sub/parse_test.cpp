// Parsing a panel's answer: elements, stubs, names, kinds, balancers and the stub remarks' errors.
#include <gtest/gtest.h>

#include "core/sub/sub.hpp"
#include "lab/testing/testing.hpp"
#include "os/registry/registry.hpp"

namespace sub {
namespace {

using detail::ClassifyStubs;
using detail::Parse;

// A configuration whose proxy outbound is given; remarks and the rest of the document as asked.
std::string config(const std::string& remarks, const std::string& outbound, const std::string& extra = "") {
  return R"({"remarks":)" + remarks + R"(,"outbounds":[)" + outbound + R"(,{"protocol":"freedom","tag":"direct"}])" +
         extra + "}";
}

std::string vless(const std::string& address, const std::string& port, const std::string& stream = "{}",
                  const std::string& tag = "proxy") {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":")" + address + R"(","port":)" +
         port + R"(}]},"streamSettings":)" + stream + "}";
}

TEST(Parse, BodiesThatAreNoConfigurationList) {
  for (const char* body : {"", "  \n", "<html>", "vless://abc", "[1,", "{\"a\":", "[]", "[1,\"x\",null]", "{}"}) {
    auto r = Parse(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().Is(ErrNotXrayJSON)) << body;
  }
  EXPECT_EQ(Parse("<p>").error().Message(),
            "sub: ответ не XRAY_JSON (заглушка панели или чужой формат): пришла страница HTML");
  EXPECT_EQ(Parse("[]").error().Message(),
            "sub: ответ не XRAY_JSON (заглушка панели или чужой формат): нет ни одного конфига xray");
  auto bom = Parse("\xEF\xBB\xBF" + config("\"A\"", vless("a.example", "443")));
  ASSERT_TRUE(bom) << bom.error().Message();
  EXPECT_EQ(bom->profiles.size(), 1u);
}

TEST(Parse, StubsAndDuplicates) {
  std::string body =
      "[" + config("\"one\"", vless("a.example", "443")) + "," + config("\"one\"", vless("a.example", "443")) +
      "," +  // the same server again
      config("\"Подписка истекла\"", vless("0.0.0.0", "1")) + "," +
      config("\"sep\"", vless("separator.invalid", "443")) + "," + config("\"port0\"", vless("b.example", "0")) + "," +
      config("\"big\"", vless("b.example", "65536")) + "," + config("\"half\"", vless("b.example", "443.5")) + "," +
      config("\"text\"", vless("c.example", "\" 443 \"")) + "," + R"({"remarks":"empty","outbounds":[]})" + "]";
  auto r = Parse(body);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->profiles.size(), 2u);
  EXPECT_EQ(r->profiles[0].Name, "one");
  EXPECT_EQ(r->profiles[1].Name, "text");
  EXPECT_EQ(r->stubs, (std::vector<std::string>{"Подписка истекла", "sep", "port0", "big", "half", "empty"}));
  EXPECT_EQ(r->profiles[0].Config, config("\"one\"", vless("a.example", "443")));
  EXPECT_EQ(r->profiles[0].ID.size(), 12u);
}

TEST(Parse, OutboundChoiceKindsAndTransports) {
  struct Case {
    std::string outbounds;
    std::string extra;
    const char* kind;
    bool cdn;
    bool balancer;
  };
  const std::string tls = R"({"network":"splithttp","security":"tls","tlsSettings":{"serverName":"cdn.example"}})";
  const Case cases[] = {
      {vless("a.example", "443", R"({"network":"WS","security":"tls"})"), "", "ws", true, false},
      {vless("a.example", "443", tls), "", "xhttp", true, false},
      {vless("a.example", "443", R"({"network":"grpc","security":"tls"})"), "", "grpc", false, false},
      {vless("a.example", "443", R"({"network":"kcp","security":"reality"})"), "", "reality", false, false},
      {vless("a.example", "443", R"({"network":"","security":""})"), "", "tcp", false, false},
      {vless("a.example", "443", "{}", "proxy-1") + "," + vless("b.example", "443", "{}", "proxy-2"), "", "auto", false,
       true},
      {vless("a.example", "443", "{}", "proxy-1"), "", "tcp", false, true},
      {vless("a.example", "443", "{}", "p-a") + "," + vless("b.example", "443", "{}", "p-b"),
       R"(,"routing":{"balancers":[{"selector":["p"]}]})", "auto", false, true},
  };
  for (const auto& c : cases) {
    auto r = Parse(config("\"x\"", c.outbounds, c.extra));
    ASSERT_TRUE(r && r->profiles.size() == 1) << c.outbounds;
    const auto& p = r->profiles[0];
    EXPECT_EQ(p.Kind, c.kind) << c.outbounds;
    EXPECT_EQ(p.CDN, c.cdn) << c.outbounds;
    EXPECT_EQ(p.Balancer, c.balancer) << c.outbounds;
  }
  // The outbound tagged "proxy" wins over an earlier VLESS one; without tags the first VLESS, VMess or Trojan.
  auto tagged = Parse(config("\"\"", vless("first.example", "1", "{}", "x") + "," + vless("Tagged.Example", "2")));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->profiles[0].Name, "Tagged.Example");
  auto untagged =
      Parse(config("\"\"", R"({"protocol":"Trojan","settings":{"servers":[{"address":"t.example","port":8443}]}})"));
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->profiles[0].Name, "t.example");
}

TEST(Parse, NamesAndCountries) {
  EXPECT_EQ(detail::CleanName("\t Германия\n\x01  \u200F Берлин  "), "Германия Берлин");
  EXPECT_EQ(detail::CleanName("a\xff"
                              "b"),
            "ab");
  std::string hundred(100, 'n');
  EXPECT_EQ(detail::CleanName(hundred), std::string(80, 'n'));
  auto r = Parse(config("\"\U0001F1E9\U0001F1EA Берлин\"", vless("a.example", "443")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profiles[0].Country, "DE");
  EXPECT_EQ(r->profiles[0].Text(),
            r->profiles[0].ID + " \"\U0001F1E9\U0001F1EA Берлин\" (tcp, cdn=false, balancer=false)");
}

TEST(Parse, StubRemarksTellTheAccountState) {
  struct Case {
    std::vector<std::string> remarks;
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {{"Подписка истекла", "Нет свободных устройств"}, &ErrNoDeviceSlot},
      {{"HWID limit"}, &ErrNoDeviceSlot},
      {{"Продлите подписку"}, &ErrExpired},
      {{"Трафик закончился"}, &ErrTrafficLimit},
      {{"Подписка недействительна"}, &ErrLinkGone},
      {{"Добро пожаловать"}, &ErrNotXrayJSON},
      {{}, &ErrNotXrayJSON},
  };
  for (const auto& c : cases) {
    auto e = ClassifyStubs(c.remarks);
    EXPECT_TRUE(e.Is(*c.kind)) << e.Message();
  }
  EXPECT_EQ(ClassifyStubs({""}).Message(),
            "sub: ответ не XRAY_JSON (заглушка панели или чужой формат): в подписке нет серверов");
}

TEST(Mask, KeepsOnlyTheHostAndAHint) {
  EXPECT_EQ(Mask("https://panel.example/abcde"), "panel.example/…");
  EXPECT_EQ(Mask("https://panel.example/s/abcdefgh?token=1"), "panel.example/ab…");
  EXPECT_EQ(Mask("panel.example:8443/sub/0123456789abcdef#x"), "panel.example/0123…");
  EXPECT_EQ(Mask("https://panel.example"), "panel.example");
  EXPECT_EQ(Mask("::::"), "sub…");
}

TEST(Hwid, FromTheMachineGuid) {
  auto a = HWIDOf(" 5F6A8E0C-1B2D-4E3F-9A8B-7C6D5E4F3A2B ");
  auto b = HWIDOf("5f6a8e0c-1b2d-4e3f-9a8b-7c6d5e4f3a2b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(HWIDOf("  ").error().Is(ErrNoMachineID));
  Device d{.HWID = *a, .OS = "Windows", .OSVersion = "10.0.22631", .Model = "PC"};
  EXPECT_EQ(d.Key().size(), 12u);
  EXPECT_EQ(Device{}.Key(), "");
  EXPECT_EQ(d.Text(), "Windows 10.0.22631, HWID: есть");
}

TEST(Hwid, ReadsTheMachineGuid) {
  std::string guid = "5f6a8e0c-1b2d-4e3f-9a8b-7c6d5e4f3a2b";
  if (labtest::UnderWine()) {
    // The prefix has a GUID of its own; the test leaves the machine's key alone.
    auto key = registry::Key::Open(registry::Root::kLocalMachine, "SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_TRUE(key) << key.error().Message();
    guid = *key->GetString("MachineGuid");
  } else {
    auto key = registry::Key::Create(registry::Root::kLocalMachine, "SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_TRUE(key) << key.error().Message();
    ASSERT_TRUE(key->SetString("MachineGuid", " " + guid + " "));
  }
  auto id = MachineHWID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, *HWIDOf(guid));
}

}  // namespace
}  // namespace sub
