// Sessions through the user's own proxy and its test: the checks before a core start, the remembered good address,
// the verdicts in the user's words, and proxy.test.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "core/health/ownproxy.hpp"
#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/settings.hpp"

namespace app {
namespace {

// The IP, country and time stay at their defaults; the fake ProxyCheck below fills them in for
// "ok" alone.
health::ProxyResult result(std::string verdict, std::string detail = "", bool needAuth = false) {
  health::ProxyResult r;
  r.Verdict = std::move(verdict);
  r.Detail = std::move(detail);
  r.NeedAuth = needAuth;
  return r;
}

// The rows also pin how the detail is treated. " bad password. " loses its spaces and its dot and
// is appended with a single dot; "ПРОКСИ" is dropped because the message already has the word in
// another case; "refused" is dropped because "tcp" takes no detail; "strange" reads like "error".
TEST(OwnVerdicts, TitlesAndMessagesNameTheCauseOnce) {
  struct {
    const char* type;
    health::ProxyResult r;
    const char* title;
    const char* error;  // the connection error's message
    const char* test;   // the test dialog's message
  } cases[] = {
      {"socks5", result("auth", "", true), "Прокси просит логин и пароль",
       "Прокси просит логин и пароль. Впишите их в настройках своего прокси.",
       "Прокси просит логин и пароль — впишите их выше."},
      {"socks5", result("auth", " bad password. "), "Прокси не принял логин или пароль",
       "Прокси не принял логин или пароль. Проверьте их в настройках своего прокси. Подробнее: bad password.",
       "Прокси не принял логин или пароль. Проверьте их. Подробнее: bad password."},
      {"http", result("protocol", "got SSH banner"), "Не тот тип прокси",
       "Прокси отвечает не как HTTP-прокси. Проверьте тип прокси и порт. Подробнее: got SSH banner.",
       "Прокси отвечает не как HTTP-прокси. Проверьте тип прокси и порт. Подробнее: got SSH banner."},
      {"socks5", result("protocol"), "Не тот тип прокси",
       "Прокси отвечает не как SOCKS5-прокси. Проверьте тип прокси и порт.",
       "Прокси отвечает не как SOCKS5-прокси. Проверьте тип прокси и порт."},
      {"socks5", result("upstream", "ПРОКСИ"), "Прокси не пускает в интернет",
       "Прокси принял соединение, но не пускает дальше в интернет. Проверьте, не закончились ли у прокси трафик или "
       "срок.",
       "Прокси принял соединение, но не пускает дальше в интернет. Проверьте, не закончились ли у прокси трафик или "
       "срок."},
      {"socks5", result("tcp", "refused"), "Прокси не отвечает",
       "Прокси не отвечает. Проверьте адрес и порт; если они верные — прокси сейчас недоступен из вашей сети.",
       "Прокси не отвечает. Проверьте адрес и порт; если они верные — прокси сейчас недоступен из вашей сети."},
      {"socks5", result("error"), "Не удалось проверить прокси",
       "Не удалось проверить прокси: нет сети у компьютера или соединение запретил фаервол.",
       "Не удалось проверить прокси: нет сети у компьютера или соединение запретил фаервол."},
      {"socks5", result("strange"), "Не удалось проверить прокси",
       "Не удалось проверить прокси: нет сети у компьютера или соединение запретил фаервол.",
       "Не удалось проверить прокси: нет сети у компьютера или соединение запретил фаервол."},
  };
  // Both functions get the same result, so a row shows where the two texts agree and where they
  // part.
  for (const auto& c : cases) {
    auto e = errOwnProxy(c.type, c.r);
    EXPECT_EQ(e.code, "proxy_failed");
    EXPECT_EQ(e.title, c.title) << c.r.Verdict;
    EXPECT_EQ(e.message, c.error) << c.r.Verdict << " " << c.r.Detail;
    EXPECT_EQ(ownTestMessage(c.type, c.r), c.test) << c.r.Verdict << " " << c.r.Detail;
  }
}

// Replaces name lookup and the proxy check with tables that a test fills in, keyed by host name
// and by address. Requests go through the service's Handle, so the JSON of the control methods is
// tested as well.
class OwnRun : public SessionsTest {
 protected:
  // The hooks are put into d here, before the test body calls start().
  void SetUp() override {
    SessionsTest::SetUp();
    // An outage and an empty answer are different cases: dnsDown makes the lookup fail, while a
    // host without an entry succeeds with no addresses.
    d.Resolve = [this](const base::Context&, std::string_view host) -> base::Result<std::vector<net::IpAddress>> {
      std::lock_guard lock(mu);
      ++lookups;
      if (dnsDown) return base::Fail("нет DNS");
      std::vector<net::IpAddress> out;
      // operator[] adds an empty entry for an unknown host, so the loop simply yields nothing.
      for (const auto& a : answers[std::string(host)]) out.push_back(net::IpAddress::Parse(a).value());
      return out;
    };
    // Stands in for the real check and needs no network: the verdict depends only on the host it
    // is given, which is an address once the session has resolved the name.
    d.ProxyCheck = [this](const base::Context&, const health::ProxyCheck& opts, const health::ProxyTarget& t) {
      std::lock_guard lock(mu);
      checked.push_back(t.Host + (opts.Quick ? " quick" : " full"));
      auto it = verdicts.find(t.Host);
      // An address without an entry passes, so tests list only the failures.
      auto r = result(it == verdicts.end() ? "ok" : it->second);
      // The commas join three assignments into the body of one if; a failed verdict gets none of
      // them.
      if (r.Verdict == "ok") r.IP = "198.51.100.9", r.Country = "NL", r.Ms = 42;
      return r;
    };
  }
  // Empty params become a default Raw, because an empty string is not valid JSON to parse.
  ipcsrv::Reply call(std::string_view method, const std::string& params = "") {
    return svc->Handle(base::Context::Background(), nullptr, method,
                       params.empty() ? json::Raw() : json::Raw::From(params).value());
  }
  // The host is pasted into the JSON unescaped, so it must not hold quotes or backslashes. The
  // login "me" and port 1080 matter later: the draft test repeats them to count as the same
  // target.
  void setOwn(const std::string& host) {
    auto r = call("proxy.set", R"({"type":"socks5","host":")" + host + R"(","port":1080,"user":"me","password":"pw"})");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(r.error) << r.error->message;
  }
  // Hands over the recorded checks and empties the list, so the next call shows only what came
  // after this one.
  std::vector<std::string> takeChecks() {
    std::lock_guard lock(mu);
    return std::exchange(checked, {});
  }

  // Guards the data that the fakes share with the test body.
  std::mutex mu;
  // Addresses by host name, in the order the lookup returns them.
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, std::string> verdicts;  // by address; "ok" when absent
  // The checks so far, oldest first, each as address and mode.
  std::vector<std::string> checked;
  int lookups = 0;
  bool dnsDown = false;
};

// Follows one session from the stored record to the core's config: the name is resolved, its
// address gets one quick check, and that same address is what the core is given.
TEST_F(OwnRun, TheOwnProxyCarriesTheSession) {
  start();
  login({profile("a", "192.0.2.1")});
  answers["proxy.example"] = {"203.0.113.5"};
  setOwn("proxy.example");
  ASSERT_FALSE(connect("own"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "own");
  EXPECT_EQ(s.profileName, "Свой прокси");
  // Exactly one check, and on the address rather than the name, so resolving comes before
  // checking.
  EXPECT_EQ(takeChecks(), (std::vector<std::string>{"203.0.113.5 quick"}));
  auto p = runner->last();
  ASSERT_TRUE(p);
  EXPECT_NE(p->config.find("203.0.113.5"), std::string::npos) << "the core dials the checked address";
  EXPECT_EQ(p->config.find("192.0.2.1"), std::string::npos) << "routes none: no subscription server is involved";
  EXPECT_EQ(svc->SettingsGet().lastProfileId, "own");
}

// The subscription's end takes no server from a session through the user's own proxy: it keeps running, and the
// log does not say that it ends with its filters lifted.
TEST_F(OwnRun, TheSubscriptionsEndLeavesTheOwnProxySessionRunning) {
  start();
  login({profile("a", "192.0.2.1")});
  // The account state below is applied under this same token.
  const std::string token(64, 'c');
  svc->login().SetToken(token);
  answers["proxy.example"] = {"203.0.113.5"};
  setOwn("proxy.example");
  ASSERT_FALSE(connect("own"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  // Kept so that the end can look at this very process: a connected status alone would not reveal
  // a restart.
  auto core = runner->last();
  // Capturing starts once the session is up, so the lines counted below come from the
  // subscription's end.
  auto& log = captureLog();
  clientapi::Account ended;
  ended.State = "ended";
  ended.EndedAt = std::chrono::system_clock::now();
  svc->expiry().ApplyAccountState(token, ended);
  // Also proves that the log is being captured; without it the empty result on the next check
  // could mean that nothing was logged at all.
  EXPECT_EQ(log.Starting("подписка закончилась").size(), 1u) << log.Text();
  EXPECT_TRUE(log.Starting("серверов по подписке больше нет").empty()) << log.Text();
  EXPECT_EQ(svc->Status().state, ipc::state::kConnected);
  EXPECT_FALSE(core->stopped);
}

// Six addresses are offered and all refuse, but only the first four get a check. The second half
// shows that an "auth" verdict ends the round at the first address.
TEST_F(OwnRun, QuickChecksMoveOnOnlyFromTCPFailuresAndAtMostFourAddresses) {
  start();
  login({profile("a", "192.0.2.1")});
  answers["proxy.example"] = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5", "203.0.113.6"};
  for (const auto& a : answers["proxy.example"]) verdicts[a] = "tcp";
  setOwn("proxy.example");
  ASSERT_FALSE(connect("own"));
  auto s = waitStatus([](const ipc::Status& st) { return st.error.has_value(); });
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "proxy_failed");
  EXPECT_EQ(s.error->title, "Прокси не отвечает");
  auto checks = takeChecks();
  // Further rounds may already have run, so the count is a minimum and only the first four entries
  // are compared.
  ASSERT_GE(checks.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(checks.begin(), checks.begin() + 4),
      (std::vector<std::string>{"203.0.113.1 quick", "203.0.113.2 quick", "203.0.113.3 quick", "203.0.113.4 quick"}));
  EXPECT_EQ(runner->started(), 0u) << "no core starts for a proxy that does not answer";
  // Ends the session before the table of verdicts is replaced for the second half.
  svc->sessions().Disconnect();

  // An auth failure stops at once; the user is told about the login.
  verdicts = {{"203.0.113.1", "auth"}};
  // Discards what the first session left behind.
  takeChecks();
  ASSERT_FALSE(connect("own"));
  // Waits for this exact title, because any error would also match one left from the first half.
  s = waitStatus(
      [](const ipc::Status& st) { return st.error && st.error->title == "Прокси не принял логин или пароль"; });
  EXPECT_EQ(s.error->code, "proxy_failed");
  auto first = takeChecks();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "203.0.113.1 quick");
  EXPECT_EQ(std::count(first.begin(), first.end(), "203.0.113.2 quick"), 0);
}

// Goes through three states of the address memory: filled by a successful check, used while DNS is
// down, and gone after the service is started anew.
TEST_F(OwnRun, AGoodAddressIsTriedFirstAndADNSOutageFallsBackToTheRememberedOnes) {
  start();
  login({profile("a", "192.0.2.1")});
  answers["proxy.example"] = {"203.0.113.1", "203.0.113.2"};
  verdicts["203.0.113.1"] = "tcp";
  setOwn("proxy.example");
  ASSERT_FALSE(connect("own"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_EQ(takeChecks(), (std::vector<std::string>{"203.0.113.1 quick", "203.0.113.2 quick"}));
  svc->sessions().Disconnect();

  {
    std::lock_guard lock(mu);
    dnsDown = true;
  }
  ASSERT_FALSE(connect("own"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_EQ(takeChecks(), (std::vector<std::string>{"203.0.113.2 quick"})) << "the good address leads the memory";
  svc->sessions().Disconnect();

  // Without a memory a lookup failure is the dns error, before any check.
  svc->Close();
  // The new service has no remembered addresses, but it still knows the proxy without another
  // setOwn, because the record is read back from its file. dnsDown is still set.
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("own"));
  auto s = waitStatus([](const ipc::Status& st) { return st.error.has_value(); });
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->title, "Не нашли адрес прокси");
  // With no address to try, not even a quick check may run.
  EXPECT_TRUE(takeChecks().empty());
}

TEST_F(OwnRun, RoutesOfAServerThatLeftTheSubscriptionEndThePlan) {
  start();
  login({profile("a", "192.0.2.1")});
  // The host is a literal address, so name lookup plays no part in this failure.
  auto r = call("proxy.set",
                R"({"type":"socks5","host":"203.0.113.7","port":1080,"routes":"server","routesProfileId":"a"})");
  ASSERT_FALSE(r.error) << r.error->message;
  // Both the ID and the address differ from the old server, unlike in the rename test below, so
  // nothing in the new list can pass for "a".
  login({profile("b", "192.0.2.2")});
  ASSERT_FALSE(connect("own"));
  auto s = waitState(ipc::state::kError);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "proxy_routes");
  EXPECT_EQ(s.error->title, "Сервера для маршрутов больше нет");
  // The record keeps the lost ID; the failed session does not change the user's choice.
  EXPECT_NE(call("proxy.get").result.text().find(R"("routesProfileId":"a")"), std::string::npos);
  EXPECT_FALSE(sessionExists() && currentProc()) << "no core is left running";
  EXPECT_FALSE(configLeft());
}

// A panel that serves the list it was last given.
class ListPanel final : public SubFetcher {
 public:
  base::Result<sub::Subscription> Fetch(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu);
    return list;
  }
  // Replaces the whole list with this one profile, rebuilt in the form a fetch returns, with the
  // config as plain text.
  void serve(const CachedProfile& p) {
    std::lock_guard lock(mu);
    list.Profiles = {sub::Profile{.ID = p.ID, .Name = p.Name, .Kind = p.Kind, .Config = std::string(p.Config.text())}};
  }
  std::mutex mu;
  sub::Subscription list;
};

// The panel renames the routes server (a new ID for the same server): the own proxy follows it, and the session's
// next core start, here one the window asks for, keeps its routes.
TEST_F(OwnRun, TheRoutesServerIsFollowedThroughARename) {
  // Put into d before start(), like the other hooks.
  auto panel = std::make_shared<ListPanel>();
  d.Sub = panel;
  start();
  login({profile("a", "192.0.2.1")});
  answers["proxy.example"] = {"203.0.113.5"};
  auto r = call("proxy.set",
                R"({"type":"socks5","host":"proxy.example","port":1080,"routes":"server","routesProfileId":"a"})");
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_FALSE(connect("own"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);

  auto renamed = profile("b", "192.0.2.1");
  renamed.Name = "Сервер b";
  renamed.Config = json::Raw::From(R"({"remarks":"новое имя","outbounds":[{"tag":"proxy","protocol":"socks",)"
                                   R"("settings":{"servers":[{"address":"192.0.2.1","port":1080}]}}]})")
                       .value();
  panel->serve(renamed);
  // The new list has to arrive through a fetch from the panel, which replaces a cached list that
  // still has "a".
  ASSERT_TRUE(svc->cache().Fetch(base::Context::Background().WithTimeout(20s)));
  EXPECT_NE(call("proxy.get").result.text().find(R"("routesProfileId":"b")"), std::string::npos);

  // The count is taken before the reconnect. The old session is connected already, so waiting for
  // that state alone could succeed before a new core has started.
  const size_t started = runner->started();
  // Leaves only the steps of the restart for the loop at the end.
  rec.Clear();
  ASSERT_FALSE(svc->sessions().Reconnect());
  ASSERT_TRUE(waitFor([&] { return runner->started() > started; }));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "own");
  for (const auto& step : rec.Sequence()) EXPECT_EQ(step.find("proxy_routes"), std::string::npos) << step;
}

// Covers the three sources of a target in turn: nothing stored, the stored record, and a draft
// that leans on the stored record.
TEST_F(OwnRun, ProxyTestMeasuresTheStoredProxyOrADraft) {
  start();
  login({profile("a", "192.0.2.1")});
  auto none = call("proxy.test");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code, "bad_params");
  EXPECT_EQ(none.error->message, "Свой прокси не настроен. Добавьте его в списке серверов.");

  setOwn("203.0.113.8");
  auto ok = call("proxy.test");
  ASSERT_FALSE(ok.error);
  // Compares the whole text, so it also proves that a success carries no reason, title or message.
  EXPECT_EQ(ok.result.text(), R"({"ok":true,"ms":42,"ip":"198.51.100.9","country":"NL"})");
  // "full" sets the user's test apart from the quick checks before a core start.
  EXPECT_EQ(takeChecks(), (std::vector<std::string>{"203.0.113.8 full"}));

  // A draft's routes are not checked; its empty password with an unchanged target tests the stored one.
  verdicts["203.0.113.8"] = "timeout";
  // The draft leaves out the password and names a routes server that is not in the list. It is
  // accepted because the type, host, port and login match the stored record, and because Test
  // clears the routes first.
  auto draft = call(
      "proxy.test",
      R"({"draft":{"type":"socks5","host":"203.0.113.8","port":1080,"user":"me","routes":"server","routesProfileId":"gone"}})");
  ASSERT_FALSE(draft.error) << draft.error->message;
  auto res = json::Decode<ipc::ProxyTestResult>(draft.result.text()).value();
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.reason, "timeout");
  EXPECT_EQ(res.title, "Прокси долго не отвечает");
  // A failed check leaves the time out of the reply altogether instead of sending a zero.
  EXPECT_EQ(draft.result.text().find("\"ms\""), std::string::npos);
}

}  // namespace
}  // namespace app
