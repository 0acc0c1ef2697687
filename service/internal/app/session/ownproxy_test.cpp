// The own proxy's record: what proxy.set accepts and keeps, what proxy.get shows, the file across a restart, and
// what proxy.delete clears.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/settings.hpp"

namespace app {
namespace {

// Drives the proxy methods as JSON through svc->Handle, so parameter parsing, dispatch and the
// shape of the reply are tested along with the record itself.
class Own : public SessionsTest {
 protected:
  // Empty `params` is passed on as an empty json::Raw instead of being parsed; other text must be
  // valid JSON, or value() fails in the test itself.
  ipcsrv::Reply call(std::string_view method, const std::string& params = "") {
    return svc->Handle(base::Context::Background(), nullptr, method,
                       params.empty() ? json::Raw() : json::Raw::From(params).value());
  }
  ipc::ProxyInfo get() { return json::Decode<ipc::ProxyInfo>(call("proxy.get").result.text()).value(); }
  // Gives "" for an accepted record, so a test compares with "" to assert success.
  std::string setError(const std::string& params) {
    auto r = call("proxy.set", params);
    return r.error ? r.error->message : "";
  }
  // The raw bytes on disk. A missing file also reads as "", which is how the tests see that it was
  // deleted.
  std::string file() { return files::ReadFile(files::Join(scratch.path(), "ownproxy.bin"), 65536).value_or(""); }
};

constexpr const char* kAuthed = R"({"type":"socks5","host":"proxy.example","port":1080,"user":"me","password":"pw"})";

TEST_F(Own, GetShowsTheRecordAndTheServersThatMayLendRoutes) {
  start();
  auto none = get();
  EXPECT_FALSE(none.configured);
  EXPECT_TRUE(none.routeChoices.empty());

  // Two servers that may not lend routes, one for being a CDN server and one for its country; only
  // "a" and "b" remain, in list order.
  auto cdn = profile("cdn", "192.0.2.2");
  cdn.CDN = true;
  auto kg = profile("kg", "192.0.2.3");
  kg.Country = "kg";
  login({profile("a", "192.0.2.1"), cdn, kg, profile("b", "192.0.2.4")});
  EXPECT_EQ(get().routeChoices, (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(setError(kAuthed), "");
  auto info = get();
  EXPECT_TRUE(info.configured);
  EXPECT_EQ(info.host, "proxy.example");
  EXPECT_EQ(info.user, "me");
  EXPECT_TRUE(info.hasPassword);
  EXPECT_EQ(info.routes, "none");
  // The whole reply is searched, so the password showing up in any field would fail here.
  EXPECT_EQ(call("proxy.get").result.text().find("pw"), std::string::npos) << "the password is never shown";
}

TEST_F(Own, SetKeepsOrAsksForThePasswordAndChecksTheRoutes) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_EQ(setError(kAuthed), "");
  // The order matters: each accepted case replaces the record that the next is measured against.
  // The first keeps "pw"; the sixth drops the login, so the seventh, with the same parameters as
  // the first, has no password left to keep.
  struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"type":"socks5","host":"proxy.example","port":1080,"user":"me"})", ""},
      {R"({"type":"socks5","host":"proxy.example","port":1081,"user":"me"})",
       "Адрес, порт, тип или логин изменились — впишите пароль ещё раз."},
      {R"({"type":"socks5","host":"proxy.example","port":1080,"routes":"Server"})", "Маршруты — «none» или «server»."},
      {R"({"type":"socks5","host":"proxy.example","port":1080,"routes":"server"})",
       "Этого сервера нет в списке для маршрутов — выберите другой или «Не использовать»."},
      {R"({"type":"socks5","host":"proxy.example","port":1080,"routes":"server","routesProfileId":" a "})", ""},
      {R"({"type":"socks5","host":"proxy.example","port":1080,"password":"dropped"})", ""},
      {R"({"type":"socks5","host":"proxy.example","port":1080,"user":"me"})",
       "Впишите пароль — или оставьте пустым и логин."},
      {"[1]", "Неверные параметры запроса."},
  };
  for (const auto& c : cases) EXPECT_EQ(setError(c.params), c.error) << c.params;
  // The last accepted case was the sixth, which named no routes. "none" here shows that a new
  // record replaces the old one whole, without inheriting "server" from the fifth.
  auto info = get();
  EXPECT_TRUE(info.user.empty());
  EXPECT_FALSE(info.hasPassword) << "a password without a login is dropped";
  EXPECT_EQ(info.routes, "none");
}

TEST_F(Own, TheFileOutlivesARestartAndAForeignOneIsIgnored) {
  start();
  ASSERT_EQ(setError(kAuthed), "");
  EXPECT_NE(file().find(R"("v":1,"type":"socks5","host":"proxy.example","port":1080,"user":"me","pass":"pw")"),
            std::string::npos)
      << file();
  svc->Close();
  start();
  EXPECT_TRUE(get().hasPassword);
  svc->Close();

  // Replaced between Close and start, so that the new run's first read of the file meets the
  // failure.
  d.Unprotect = [](std::string_view) { return base::Result<std::string>(base::Fail("другая учётная запись")); };
  start();
  EXPECT_FALSE(get().configured);
  EXPECT_FALSE(file().empty()) << "the file stays until a new record replaces it";
}

TEST_F(Own, DeleteClearsTheRecordTheFileAndALastProfileOfOwn) {
  start();
  ASSERT_EQ(setError(kAuthed), "");
  // Set so that the check of lastProfileId below has something to see cleared.
  setLastProfile("own");
  EXPECT_FALSE(call("proxy.delete").error);
  EXPECT_FALSE(get().configured);
  EXPECT_TRUE(file().empty());
  EXPECT_EQ(svc->SettingsGet().lastProfileId, "");
  EXPECT_FALSE(call("proxy.delete").error) << "nothing to delete is fine";
}

}  // namespace
}  // namespace app
