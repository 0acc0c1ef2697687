// The games channel's answers: the strict parser's every rule, and the three "/awg" calls against the lab.
#include "core/clientapi/awg.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "core/clientapi/testlab.hpp"

namespace clientapi {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The lab test rebuilds this key byte by byte and compares the two, which ties the text to the
// bytes named beside it.
constexpr std::string_view kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";   // bytes 1..32
constexpr std::string_view kKey2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32..63
constexpr std::string_view kZero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A valid entry, with members replaced or added as a test needs.
json::Object entry(json::Object changes = {}) {
  // The defaults form one entry that the parser accepts whole. The header ranges h1 to h4 come in
  // each accepted form: a range in a string, a single value in a string and a plain number. They
  // must not overlap, or the unchanged entry would be refused too.
  json::Object e{{"id", "de-1"},
                 {"applied", true},
                 {"serverPublicKey", kKey},
                 {"headerProtectionKey", kKey2},
                 {"address", "10.8.0.2/32"},
                 {"dns", "1.1.1.1, 8.8.8.8"},
                 {"allowedIps", "0.0.0.0/0"},
                 {"endpoint", "203.0.113.71:51820"},
                 {"mtu", 1280},
                 {"s1", 10},
                 {"s2", 20},
                 {"s3", 0},
                 {"s4", 0},
                 {"jc", 4},
                 {"jmin", 40},
                 {"jmax", 70},
                 {"persistentKeepalive", 25},
                 {"h1", "1-100"},
                 {"h2", "200"},
                 {"h3", 300},
                 {"h4", "400-500"}};
  // A change wins over the default of the same name, and a name the defaults lack, such as "label"
  // or "country", is added.
  for (auto& [name, value] : changes.entries()) e.Set(name, value);
  return e;
}

// Puts the server's fields directly in the answer beside "hasKey" and "publicKey", the form in
// which one bad field fails the whole answer.
json::Value flat(json::Object changes = {}) {
  auto e = entry(std::move(changes));
  e.Set("hasKey", true);
  e.Set("publicKey", kKey);
  return e;
}

// Puts the servers under "servers" with no server fields at the top, the form in which a bad entry
// is dropped and counted instead.
json::Value listOf(json::Array entries) {
  return json::Object{{"hasKey", true}, {"publicKey", kKey}, {"servers", std::move(entries)}};
}

// Folds the parser's three outcomes into one string to compare: "ok" for a configuration, "none"
// for a successful answer without a key, otherwise the error's message.
std::string failure(const json::Value& answer) {
  auto r = detail::ParseAWG(answer);
  if (r) return *r ? "ok" : "none";
  return r.error().Message();
}

TEST(AWGParse, FlatAnswersFailOnAnyBadField) {
  // Without a key the rest of the answer does not matter: "servers" is a string here, yet the
  // result is "none" and not an error.
  EXPECT_EQ(failure(json::Object{{"hasKey", false}, {"servers", "junk"}}), "none");
  EXPECT_EQ(failure(json::Object{{"hasKey", nullptr}}), "clientapi: непонятный ответ сервера: нет поля hasKey");
  struct Case {
    json::Object change;
    const char* field;
  };
  const Case cases[] = {
      {{{"applied", nullptr}}, "applied"},
      {{{"serverPublicKey", kZero}}, "serverPublicKey"},
      {{{"headerProtectionKey", kKey.substr(1)}}, "headerProtectionKey"},
      {{{"address", "10.8.0.2/24"}}, "address"},
      {{{"address", "127.0.0.2/32"}}, "address"},
      {{{"dns", "1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5"}}, "dns"},
      {{{"dns", "127.0.0.1"}}, "dns"},
      {{{"dns", "1.1.1.1,,2.2.2.2"}}, "dns"},
      {{{"allowedIps", "10.1.0.0/8"}}, "allowedIps"},
      {{{"endpoint", "203.0.113.71:0"}}, "endpoint"},
      {{{"endpoint", "[::ffff:203.0.113.71]:51820"}}, "endpoint"},
      {{{"mtu", 1501}}, "mtu"},
      {{{"jmin", 10}, {"jmax", 5}}, "jmin"},
      {{{"h1", "0"}}, "h1"},
      {{{"h1", "9-3"}}, "h1"},
      {{{"h2", "50-150"}}, "h2"},
      {{{"h4", "4294967296"}}, "h4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(flat(c.change)), std::string("clientapi: непонятный ответ сервера: поле ") + c.field)
        << json::Write(json::Value(c.change));
  }
  // A member of the wrong JSON type gives a general message without the field's name. The number
  // 1280.0 belongs here as well: it equals an integer but is not written as one.
  for (const json::Object& wrongForm :
       {json::Object{{"mtu", *json::Number::Parse("1280.0")}}, json::Object{{"mtu", "1280"}},
        json::Object{{"h1", true}}, json::Object{{"applied", "yes"}}}) {
    EXPECT_EQ(failure(flat(wrongForm)), "clientapi: непонятный ответ сервера: поля ответа");
  }
}

// In the flat form the sent id and label are ignored: the ID becomes the endpoint's address
// without its port, and the label is the country known for that address.
TEST(AWGParse, FlatEntryTakesItsIdAndLabelFromTheEndpoint) {
  auto r = detail::ParseAWG(flat({{"id", "ignored"}, {"label", "Франкфурт"}, {"dns", "1.1.1.1, 1.1.1.1"}}));
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().Message());
  const auto& cfg = **r;
  EXPECT_EQ(cfg.ID, "203.0.113.71");
  EXPECT_EQ(cfg.Label, "DE");
  // The same DNS address was sent twice and is kept once.
  EXPECT_EQ(cfg.DNS.size(), 1u);
  EXPECT_EQ(cfg.H1.Text(), "1-100");
  EXPECT_EQ(cfg.H3.Text(), "300");
  // The summary gives counts and the port, not the endpoint's address. The defaults jc 4, jmin 40
  // and jmax 70 appear as 4×40–70.
  EXPECT_EQ(cfg.Text(),
            "AmneziaWG: серверов 1 (DE), пропущено 0, применён true, MTU 1280, порт сервера 51820, DNS 1, маршрутов 1, "
            "мусор 4×40–70, keepalive 25 с, защита заголовков true");
  EXPECT_EQ(cfg.Text().find(kKey), std::string::npos);
}

TEST(AWGParse, ListsDropBadAndRepeatedEntriesAndKeepEight) {
  // With a key present, an empty list is an error and not "none".
  EXPECT_EQ(failure(listOf({})), "clientapi: непонятный ответ сервера: поле servers");
  json::Array many;
  // The endpoints differ from .1 to .10, so no entry is dropped as a repeat. Only the limit of
  // eight applies, and 10 - 8 leaves 2 skipped.
  for (int i = 0; i < 10; ++i) {
    many.push_back(
        entry({{"id", "s" + std::to_string(i)}, {"endpoint", "198.51.100." + std::to_string(i + 1) + ":1"}}));
  }
  auto r = detail::ParseAWG(listOf(many));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Servers.size(), 8u);
  EXPECT_EQ((*r)->Skipped, 2);

  // Of eight items three are dropped: "b" repeats the endpoint of "a", "c" has an MTU out of
  // range, and the string is no entry. The five left keep their order, which the indexes below
  // rely on.
  auto mixed = detail::ParseAWG(listOf({
      entry({{"id", "a"}, {"country", " pl "}}),
      entry({{"id", "b"}}),  // the same endpoint as "a"
      entry({{"id", "c"}, {"endpoint", "198.51.100.9:1"}, {"mtu", 9000}}),
      entry({{"id", "d"}, {"endpoint", "198.51.100.10:1"}, {"label", " Берлин·2 "}}),
      entry({{"id", "e"}, {"endpoint", "198.51.100.11:1"}, {"label", "!!"}}),
      "not an entry",
      // Without a country or a good label the table is looked up by the entry's id, never by its endpoint.
      entry({{"id", "203.0.113.72"}, {"endpoint", "198.51.100.12:1"}}),
      entry({{"id", "f"}, {"endpoint", "203.0.113.71:2"}}),
  }));
  ASSERT_TRUE(mixed && *mixed) << (mixed ? "none" : mixed.error().Message());
  const auto& cfg = **mixed;
  ASSERT_EQ(cfg.Servers.size(), 5u);
  EXPECT_EQ(cfg.Skipped, 3);
  // The country " pl " is trimmed and put in capitals, while "!!" is refused as a label and leaves
  // it empty. The last entry stays unlabelled although its endpoint's address gave "DE" in the
  // flat test, because its id is "f".
  EXPECT_EQ(cfg.Servers[0].Label, "PL");
  EXPECT_EQ(cfg.Servers[1].Label, "Берлин·2");
  EXPECT_EQ(cfg.Servers[2].Label, "");
  EXPECT_EQ(cfg.Servers[3].Label, "PL");
  EXPECT_EQ(cfg.Servers[4].Label, "");
  EXPECT_EQ(cfg.ID, "a");

  auto relabelled = cfg.Servers[0];
  relabelled.Label = "другое";
  relabelled.Applied = false;
  EXPECT_TRUE(cfg.Servers[0].SameTunnel(relabelled));
  auto reordered = cfg.Servers[0];
  // The order of DNS servers is part of the tunnel, so swapping the two default addresses makes it
  // a different one.
  reordered.DNS = {reordered.DNS[1], reordered.DNS[0]};
  EXPECT_FALSE(cfg.Servers[0].SameTunnel(reordered));
}

class AWGLab : public testing::Test {
 protected:
  // The skip returns from SetUp at once, so outside the lab neither the reset nor the test's body
  // runs. Inside it, the reset comes first, so the request count below starts from nothing.
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
  }
  // Must be called before the client call it is meant for. A failed assertion here leaves only
  // this helper, not the test that called it.
  static void answer(int status, const json::Value& body) {
    ASSERT_TRUE(labctl::Script(testlab::Answer("/awg", status, json::Write(body))));
  }
  // Built anew for each call, so that each has its own 20 seconds.
  static Context ctx() { return Context::Background().WithTimeout(20s); }
  Client client_{.HTTP = testlab::LabHTTP(), .DeviceKey = "0123456789ab"};
  const std::string token_ = std::string(64, 'd');
};

TEST_F(AWGLab, IssueReadAndRevoke) {
  AWGKey mine;
  for (int i = 0; i < 32; ++i) mine.bytes[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(mine.Base64(), kKey);

  // Neither of these two calls may reach the backend: the capitals in the device key and the
  // all-zero public key are refused first. The count of one request further down proves it.
  Client noKey{.HTTP = client_.HTTP, .DeviceKey = "ABCDEF012345"};
  EXPECT_TRUE(IsCode(noKey.AWG(ctx(), token_).error(), "device_not_found"));
  EXPECT_TRUE(IsCode(client_.AWGIssue(ctx(), token_, AWGKey{}).error(), "bad_request"));

  // The flat answer lacks the "ok" member that the scripted replies carry; the value is taken as a
  // copy, so the caller's stays unchanged.
  auto withOk = [](json::Value v) {
    v.AsObject()->Set("ok", true);
    return v;
  };
  answer(200, withOk(flat()));
  auto issued = client_.AWGIssue(ctx(), token_, mine);
  ASSERT_TRUE(issued) << issued.error().Message();
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/awg");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  EXPECT_EQ(*reqs->front().Find("body")->AsString(), R"({"publicKey":")" + std::string(kKey) + "\"}");
  EXPECT_EQ(labctl::Header(reqs->front(), "x-device-key"), "0123456789ab");

  // An answer that is valid in itself but carries another public key must fail, since the tunnel
  // would not match the key just sent.
  auto other = flat();
  other.AsObject()->Set("publicKey", kKey2);
  answer(200, withOk(other));
  EXPECT_EQ(client_.AWGIssue(ctx(), token_, mine).error().Message(),
            "clientapi: непонятный ответ сервера: в ответе чужой открытый ключ");
  // Reading treats "hasKey" false as an ordinary "none", but after issuing a key it is an error.
  answer(200, json::Object{{"ok", true}, {"hasKey", false}});
  EXPECT_EQ(client_.AWGIssue(ctx(), token_, mine).error().Message(),
            "clientapi: непонятный ответ сервера: ключ не выдан");

  // The error must answer to both checks: the ErrAWGOff sentinel and the backend's own code.
  answer(404, json::Object{{"ok", false}, {"error", "not_found"}});
  auto off = client_.AWG(ctx(), token_);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(ErrAWGOff));
  EXPECT_TRUE(IsCode(off.error(), "not_found"));

  // "revoked" arrives as a number, not a boolean: 1 becomes true, 2 is refused, and leaving out
  // "applied" is an error even when "revoked" is good.
  answer(200, json::Object{{"ok", true}, {"revoked", 1}, {"applied", false}});
  auto revoked = client_.AWGRevoke(ctx(), token_);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_TRUE(revoked->Revoked);
  answer(200, json::Object{{"ok", true}, {"revoked", 2}, {"applied", true}});
  EXPECT_EQ(client_.AWGRevoke(ctx(), token_).error().Message(),
            "clientapi: непонятный ответ сервера: revoked не 0 и не 1");
  answer(200, json::Object{{"ok", true}, {"revoked", 1}});
  EXPECT_EQ(client_.AWGRevoke(ctx(), token_).error().Message(),
            "clientapi: непонятный ответ сервера: нет полей revoked, applied");
}

}  // namespace
}  // namespace clientapi
