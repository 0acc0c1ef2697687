// The games channel in the core: server keys, the reasons shown when it is unavailable, the report's row, and the
// games.servers method against the lab's backend with a bridge that records what it is asked.
#include "service/internal/app/games/games.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/encoding.hpp"
#include "core/clientapi/frame.hpp"
#include "core/clientapi/testlab.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/account/secrets.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/games/fakes_test.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/manager.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// The literal pins the digest itself, not just that it repeats: the gameServer setting names a
// server by this key, so a changed digest would no longer match a choice made earlier.
TEST(GameServerKey, IsAStableDigestOfTheId) {
  EXPECT_EQ(GameServerKey("abc"), "fc8283df92e0");
  EXPECT_EQ(GameServerKey("abc"), GameServerKey("abc"));
  EXPECT_NE(GameServerKey("abd"), GameServerKey("abc"));
}

// Each row pairs an error with the sentence the user reads. Some errors arrive under an extra
// Wrap, as `subscription_inactive` under "awg" and the deadline under "запрос", so the mapping has
// to look through the wrapping and not at the outer text.
TEST(GamesUnavailable, ReasonsInTheirOrder) {
  // This error starts without a code and gets ErrAWGOff from the wrap. It must read the same as
  // the `not_allowed` refusal two rows on, although the two are built differently.
  const base::Error off = base::Error("не найдено").Wrap(clientapi::ErrAWGOff.name(), clientapi::ErrAWGOff);
  const base::Error unreachable("нет сети", clientapi::ErrUnreachable);
  const base::Error deadline("долго", base::errc::kDeadline);
  const base::Error other("что-то");
  struct Case {
    std::optional<base::Error> err;
    std::string_view reason;
  } cases[] = {
      {std::nullopt, "Канал для игр пока недоступен."},
      {off, "Канал для игр пока недоступен вашему аккаунту — игры пойдут через основной VPN."},
      {clientapi::detail::LocalRefusal("not_allowed"),
       "Канал для игр пока недоступен вашему аккаунту — игры пойдут через основной VPN."},
      {clientapi::detail::LocalRefusal("no_subscription"), "Канал для игр работает при действующей подписке."},
      {clientapi::detail::LocalRefusal("subscription_inactive").Wrap("awg"),
       "Канал для игр работает при действующей подписке."},
      {unreachable, "Нет связи с сервером — попробуйте ещё раз."},
      {deadline.Wrap("запрос"), "Нет связи с сервером — попробуйте ещё раз."},
      {other, "Канал для игр сейчас не отвечает — попробуйте позже."},
  };
  // GamesUnavailable takes a pointer, with null for "no error known"; that case gives the plain
  // "not available yet" sentence.
  for (const auto& c : cases) {
    EXPECT_EQ(GamesUnavailable(c.err ? &*c.err : nullptr), c.reason) << (c.err ? c.err->Message() : "none");
  }
}

// The second argument is a zero-based position, used when there is no label: position 1 reads
// "сервер 2". A label that is not a known country code comes back as it stands.
TEST(AWGPlace, CountryCodesLabelsAndPlaces) {
  EXPECT_EQ(AWGPlace("DE", 0), "Германия");
  EXPECT_EQ(AWGPlace("KZ", 3), "Казахстан");
  EXPECT_EQ(AWGPlace("de", 0), "de");  // codes match in upper case only
  EXPECT_EQ(AWGPlace("Франкфурт", 0), "Франкфурт");
  EXPECT_EQ(AWGPlace("", 1), "сервер 2");
}

TEST(GamesCheck, OneSelectedServer) {
  // A fixed moment stands in for the current time, so the handshake's age in the expected text is
  // exact.
  const base::WallTime now = base::WallTime(std::chrono::seconds(1'800'000'000));
  awg::Status st;
  st.Tunnel = true;
  auto de = server("de-1", "DE", true);
  de.Selected = true;
  de.Samples = 4;
  // 34'500 µs is 34.5 ms and shows as 35 мс. The games.servers method cuts its milliseconds down
  // instead, as the measuring test below shows.
  de.RTT = 34'500us;  // rounded half up
  de.LastHandshake = now - 12s;
  st.Servers = {de};
  // The pairs match server ids to the address text for the row; "de-1" here is the id given to
  // server() above, which is how the address gets into the brackets.
  auto row = MakeGamesCheck(st, {{"de-1", "203.0.x.x:51820"}}, now, false);
  EXPECT_EQ(row.check.id, "games.awg");
  EXPECT_EQ(row.check.group, "tunnel");
  EXPECT_EQ(row.check.title, "Канал для игр");
  EXPECT_EQ(row.check.ok, true);
  EXPECT_EQ(row.check.detail,
            "Сервер для игр: Германия (203.0.x.x:51820): подключён, задержка 35 мс, через него новые соединения игр, "
            "последнее рукопожатие: 12 с назад.");
  // A row that is ok carries no finding; the next test checks the two against each other in both
  // directions.
  EXPECT_FALSE(row.finding);
}

TEST(GamesCheck, NamesStatesAndTheFinding) {
  const base::WallTime now = base::WallTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::vector<awg::ServerStatus> servers;
    bool noAdapter;
    std::string detail;
    bool ok;
  };
  // The handshake lies 30 s after `now`, so its age would be negative. The row prints "1 с назад",
  // the least age it shows here, and the server still counts as connected.
  auto future = server("a", "", true);
  future.LastHandshake = now + 30s;  // counts as no time at all
  // A draining server is up but takes no new game connections, so the row must come out as not ok
  // even though its text says "подключён".
  auto draining = server("a", "Франкфурт", true);
  draining.Draining = true;
  Case cases[] = {
      {{server("a", "", false)},
       false,
       "Сервер для игр: 198.51.x.x:1: не подключился, последнее рукопожатие: не было.",
       false},
      {{future}, false, "Сервер для игр: 198.51.x.x:1: подключён, последнее рукопожатие: 1 с назад.", true},
      {{server("a", "", false), server("b", "", false)},
       true,
       "Серверы для игр: сервер 1 (198.51.x.x:1): не подключился, последнее рукопожатие: не было; сервер 2: не "
       "подключился, последнее рукопожатие: не было. Сетевой адаптер для канала не найден.",
       false},
      {{draining},
       false,
       "Сервер для игр: Франкфурт (198.51.x.x:1): подключён, бот его сейчас не выдаёт: через него только начатые "
       "соединения игр, последнее рукопожатие: не было.",
       false},
  };
  for (const auto& c : cases) {
    awg::Status st;
    st.Tunnel = true;
    st.Servers = c.servers;
    st.NoAdapter = c.noAdapter;
    // Only "a" has an address. In the case with two servers the first therefore reads "сервер 1
    // (198.51.x.x:1)" and the second plain "сервер 2", while a lone server without a label is
    // named by its address with no number.
    auto row = MakeGamesCheck(st, {{"a", "198.51.x.x:1"}}, now, false);
    EXPECT_EQ(row.check.detail, c.detail);
    EXPECT_EQ(row.check.ok, c.ok);
    // The finding must be present exactly when the check is not ok. Its text is the same for every
    // failing case, whether the cause is a missing adapter, no connection or a draining server.
    ASSERT_EQ(row.finding.has_value(), !c.ok);
    if (row.finding) {
      EXPECT_EQ(row.finding->severity, "info");
      EXPECT_EQ(row.finding->title, "Отдельный канал для игр не подключился");
      EXPECT_EQ(row.finding->detail,
                "Похоже, ваша сеть не пропускает нужный тип трафика (UDP). Игры работают через обычный VPN — "
                "соединение есть, но задержка может быть чуть выше.");
    }
  }
}

// A core logged in from stored files, with the lab's backend, a key store on the scratch folder and a fake bridge.
class GamesLab : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function alone, so a derived SetUp has to test IsSkipped() before
  // it goes on. Without that it would use a store and bridge that were not created.
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    bridge_ = std::make_shared<FakeBridge>();
    keys_ =
        std::make_shared<awg::KeyStore>(awg::KeyStore::Options{datadir::Dir{dir_.path(), {}}.AWGKey(), plain, plain});
    // The key is read before any service exists because the backend's answers have to carry this
    // device's own public key, which config() puts in from mine_.
    auto key = keys_->Key();
    ASSERT_TRUE(key);
    mine_ = text::Base64(std::span<const uint8_t>((*key)->Public()));
  }
  // Writes the login files first and then builds the service, because the core picks its login up
  // from disk when it starts. Passing false leaves the folder without a login.
  void start(bool loggedIn = true) {
    if (loggedIn) {
      LoginFiles files(dir_.path(), plain, plain);
      ASSERT_TRUE(files.Save(kSubFile, "https://panel.orvanta.test/s/x"));
      // The same 64-character token is seeded in the backend just below and repeated as token_ in
      // GamesChannel; the three have to stay equal.
      ASSERT_TRUE(files.Save(kTokenFile, std::string(64, 'd')));
      // The backend knows the login, so that the core's own account calls keep it.
      ASSERT_TRUE(labctl::SeedAccount(std::string(64, 'd'),
                                      json::Object{{"daysLeft", 30}, {"subUrl", "https://panel.orvanta.test/s/x"}}));
    }
    Deps d;
    d.DataDir = dir_.path();
    // Timing is copied here, so a test that wants shorter waits must change timing_ before calling
    // start().
    d.Timing = timing_;
    d.Protect = plain;
    d.Unprotect = plain;
    d.API = std::make_shared<const clientapi::Client>(
        clientapi::Client{.HTTP = clientapi::testlab::LabHTTP(), .DeviceKey = "0123456789ab"});
    d.AWG = bridge_;
    d.AWGKeys = keys_;
    // The lambda goes through the fixture's member on each call instead of copying it, so a test
    // can replace freePort after the service is running.
    d.FreePort = [this] { return freePort(); };
    s_ = Service::New(nullptr, std::move(d)).value();
    ASSERT_TRUE(s_->Start());
  }
  static base::Result<std::string> plain(std::string_view s) { return std::string(s); }

  // Sets what the backend answers for one HTTP method. The delay holds the answer back, which lets
  // a test act while a request is still in flight.
  static void answer(int status, std::string body, std::string_view method = "GET", int delayMs = 0) {
    AnswerAWG(status, std::move(body), method, delayMs);
  }
  std::string config(std::string_view publicKey) { return AWGConfigAnswer(publicKey, mine_); }
  // Calls the method as a client would and returns the raw JSON text. Tests compare that text
  // literally, so the order of its fields matters, as does leaving out `ms` and `up` when nothing
  // was measured.
  std::string servers(std::string_view params = "") {
    json::Raw raw = params.empty() ? json::Raw() : json::Raw::From(params).value();
    auto reply = s_->Handle(base::Context::Background().WithTimeout(60s), nullptr, "games.servers", raw);
    EXPECT_FALSE(reply.error);
    return reply.result.text();
  }
  // Counts requests of every HTTP method to the awg path, so a GET followed by a POST adds two. If
  // the request list cannot be read, the count is 0.
  size_t requests() {
    auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/awg");
    return reqs ? reqs->size() : 0;
  }

  // The counter is raised before it is returned: the first port handed out is 20001, then 20002,
  // then 20003. Tests rely on this order.
  std::function<base::Result<uint16_t>()> freePort = [n = 20000]() mutable {
    return base::Result<uint16_t>(static_cast<uint16_t>(++n));
  };
  Timing timing_;
  Scratch dir_;
  std::shared_ptr<FakeBridge> bridge_;
  std::shared_ptr<awg::KeyStore> keys_;
  std::string mine_;
  // Declared last so that it is destroyed first: the service's FreePort lambda calls back into
  // this fixture, and the bridge, key store and folder above should outlive it.
  std::unique_ptr<Service> s_;
};

TEST_F(GamesLab, UnavailableWithoutChannelOrLogin) {
  start(false);
  EXPECT_EQ(servers(),
            R"({"available":false,"reason":"Войдите в аккаунт, чтобы выбрать сервер для игр.","servers":[]})");
  // With no login the answer is formed locally; the backend is not asked at all.
  EXPECT_EQ(requests(), 0u);

  // A second service without a bridge, key store or API client. It has no login either, yet it
  // names the missing channel, so that check comes before the one for the login.
  Deps d;
  d.DataDir = dir_.path();
  d.Protect = plain;
  d.Unprotect = plain;
  auto bare = Service::New(nullptr, std::move(d)).value();
  auto reply = bare->Handle(base::Context::Background(), nullptr, "games.servers", json::Raw());
  EXPECT_EQ(reply.result.text(), R"({"available":false,"reason":"Канала для игр на этой системе нет.","servers":[]})");
}

TEST_F(GamesLab, ListsTheDevicesConfigurationAndKeepsIt) {
  start();
  answer(200, config(mine_));
  // Clients see digests of the ids, not the ids themselves, so the expected JSON is built with
  // GameServerKey.
  const std::string de = GameServerKey("de-1"), pl = GameServerKey("pl-1");
  const std::string listed =
      R"({"available":true,"servers":[{"key":")" + de + R"(","label":"DE"},{"key":")" + pl + R"(","label":"PL"}]})";
  EXPECT_EQ(servers(), listed);
  EXPECT_EQ(servers(R"({"measure":false})"), listed);  // the configuration is held: the backend is asked once
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(s_->games().Have());
  // Listing without measuring reads the configuration alone and must not bring the bridge up.
  EXPECT_EQ(bridge_->starts, 0);

  // The setting names a server by its key; the bridge is told the server's id, or to choose by itself.
  ASSERT_TRUE(s_->SettingsSet(ipc::SettingsPatch{.gameServer = pl}));
  ASSERT_TRUE(s_->SettingsSet(ipc::SettingsPatch{.gameServer = "ABCDEF012345"}));
  // The first entry is the id behind the known key. The second is empty, since "ABCDEF012345"
  // matches no server in the configuration and the bridge is left to choose.
  EXPECT_EQ(bridge_->prefer, (std::vector<std::string>{"pl-1", ""}));
  // The unmatched key is still reported as selected: the list shows what the setting holds, not
  // what the bridge was told.
  EXPECT_NE(servers().find(R"("selected":"ABCDEF012345")"), std::string::npos);
}

TEST_F(GamesLab, IssuesAConfigurationForTheKey) {
  start();
  // The GET says the account has no key yet, which makes the core send its public key by POST; the
  // configuration then comes from the answer to that POST.
  answer(200, R"({"ok":true,"hasKey":false})");
  answer(200, config(mine_), "POST");
  EXPECT_NE(servers().find(R"("available":true)"), std::string::npos);
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/awg");
  ASSERT_TRUE(reqs && reqs->size() == 2);
  // Entry 0 is the GET and entry 1 the POST. The body is compared whole, so it has to hold the
  // public key and nothing else.
  EXPECT_EQ(*(*reqs)[1].Find("body")->AsString(), R"({"publicKey":")" + mine_ + "\"}");
}

// A configuration that arrives after its login ended is answered but not kept for the next login.
TEST_F(GamesLab, AConfigurationOfAnEndedLoginIsNotKept) {
  start();
  // The 1.5 s delay leaves room for the logout to land between the request and its answer.
  answer(200, config(mine_), "GET", 1500);
  std::string out;
  std::thread listing([&] { out = servers(); });
  // Waits up to 10 s (1000 times 10 ms) for the backend to see the request. Logging out earlier
  // could end the login before the listing had begun, and the test would then check the wrong
  // case.
  for (int i = 0; i < 1000 && requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto reply = s_->Handle(base::Context::Background(), nullptr, "logout", json::Raw());
  EXPECT_FALSE(reply.error);
  // `out` is written by the other thread, so it may be read only after the join.
  listing.join();
  EXPECT_NE(out.find(R"("available":true)"), std::string::npos);
  // The listing itself was answered, but its configuration belongs to a login that is gone and so
  // must not be held.
  EXPECT_FALSE(s_->games().Have());
}

// The refusal code in the body picks the sentence, the same one GamesUnavailable gives for
// `no_subscription`, and the method still replies without an error.
TEST_F(GamesLab, RefusalsBecomeReasons) {
  start();
  answer(403, R"({"ok":false,"error":"no_subscription"})");
  EXPECT_EQ(servers(),
            R"({"available":false,"reason":"Канал для игр работает при действующей подписке.","servers":[]})");
  EXPECT_FALSE(s_->games().Have());
}

TEST_F(GamesLab, MeasuresWithABridgeOfItsOwnAndStopsIt) {
  start();
  answer(200, config(mine_));
  // 400 µs is raised to 1 ms, so a measured server does not show 0, and 12'900 µs is cut down to
  // 12, not rounded to 13.
  bridge_->delays = {{"de-1", 400us}, {"pl-1", 12'900us}};
  const std::string out = servers(R"({"measure":true})");
  EXPECT_EQ(out, R"({"available":true,"servers":[{"key":")" + GameServerKey("de-1") +
                     R"(","label":"DE","ms":1,"up":true},{"key":")" + GameServerKey("pl-1") +
                     R"(","label":"PL","ms":12,"up":true}]})");
  EXPECT_EQ(bridge_->starts, 1);
  EXPECT_TRUE(bridge_->bound);
  // The measurement brought the bridge up by itself, so it also has to take it down: one start,
  // one stop.
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_FALSE(bridge_->running);
}

TEST_F(GamesLab, AMeasurementLeavesABridgeItDidNotStart) {
  start();
  answer(200, config(mine_));
  // Stands for a bridge that somebody else is already using. The measurement may use it but must
  // leave it running, since stopping it would cut off the games that go through it.
  ASSERT_TRUE(bridge_->Start(base::Context::Background(), nullptr, nullptr, {}));
  servers(R"({"measure":true})");
  EXPECT_TRUE(bridge_->running);
  EXPECT_EQ(bridge_->stops, 0);
}

TEST_F(GamesLab, ARevokeIsLoggedUnlessTheChannelIsOff) {
  start();
  auto log = std::make_shared<LogCopy>();
  // The log sink is shared by the whole process, so it is put back to null further down; otherwise
  // later tests would go on writing into this copy.
  base::SetLogSink(log);
  const std::string token(64, 'd');
  answer(200, R"({"ok":true,"revoked":1,"applied":true})", "DELETE");
  s_->games().Revoke(token);
  EXPECT_NE(log->Text().find("ключ AmneziaWG отозван revoked=true applied=true"), std::string::npos) << log->Text();
  // A 404 with `not_found` means the channel is off for the account, so there is no key left to
  // warn about.
  answer(404, R"({"ok":false,"error":"not_found"})", "DELETE");
  s_->games().Revoke(token);
  // The copied log keeps growing, so this absence has to be checked before the 500 answer below,
  // which does write "не отозван".
  EXPECT_EQ(log->Text().find("не отозван"), std::string::npos) << log->Text();
  answer(500, R"({"ok":false,"error":"internal"})", "DELETE");
  s_->games().Revoke(token);
  EXPECT_NE(log->Text().find("ключ AmneziaWG у бота не отозван (снимет сверка бота)"), std::string::npos);
  base::SetLogSink(nullptr);
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/awg");
  ASSERT_TRUE(reqs);
  // Three revokes made three requests: a failed revoke is not repeated within the call.
  EXPECT_EQ(reqs->size(), 3u);
}

TEST_F(GamesLab, ForgetDeletesTheKeyAndTheConfiguration) {
  start();
  answer(200, config(mine_));
  // The listing is there to make the core hold a configuration; without it the Have() check after
  // Forget() would prove nothing.
  servers();
  ASSERT_TRUE(s_->games().Have());
  const std::string file = datadir::Dir{dir_.path(), {}}.AWGKey();
  ASSERT_TRUE(files::Exists(file));
  s_->games().Forget();
  EXPECT_FALSE(files::Exists(file));
  EXPECT_FALSE(s_->games().Have());
  // The file and the key held in memory have to go together. A store that still had the key could
  // go on using one that is no longer on disk.
  EXPECT_FALSE(keys_->Has());
}

TEST_F(GamesLab, LogoutRevokesTheKeyAndRemovesAwgBin) {
  start();
  answer(200, config(mine_));
  servers();
  const std::string file = datadir::Dir{dir_.path(), {}}.AWGKey();
  ASSERT_TRUE(files::Exists(file));
  // The DELETE answer has to be in place before the logout, which sends the revoke as part of its
  // work.
  answer(200, R"({"ok":true,"revoked":1,"applied":true})", "DELETE");
  auto reply = s_->Handle(base::Context::Background().WithTimeout(30s), nullptr, "logout", json::Raw());
  EXPECT_FALSE(reply.error) << reply.error->Error();
  auto reqs = labctl::Requests("api.orvanta.test", "/client/v1/awg");
  ASSERT_TRUE(reqs);
  bool revoked = false;
  // The list also holds the GET from the listing above, so the loop looks through all entries for
  // a DELETE and does not depend on its position.
  for (const auto& r : *reqs) {
    const auto* method = r.Find("method");
    revoked |= method != nullptr && method->IsString() && *method->AsString() == "DELETE";
  }
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(files::Exists(file));
  EXPECT_FALSE(s_->games().Have());
}

// The channel for the cores: a session's bridge, its configuration from the lab's backend and the settings and
// logins that change it.
class GamesChannel : public GamesLab {
 protected:
  // The base SetUp may have skipped the test, and a skip there does not return from here. The
  // check keeps start() from running on an unprepared fixture.
  void SetUp() override {
    GamesLab::SetUp();
    if (IsSkipped()) return;
    start();
    games(true, "vpn");
  }
  // GoogleTest runs this after a skipped test as well; sessions_ is then empty and s_ null, so
  // both steps do nothing.
  void TearDown() override {
    // The channel's background checks live as long as their sessions.
    for (auto& s : sessions_) s->ctx.Cancel();
    s_.reset();
  }
  // Sends the switch, the route and the list in one patch, so the core sees one change and no
  // state in between.
  void games(bool on, std::string route, std::vector<std::string> list = {"game.exe"}) {
    ASSERT_TRUE(s_->SettingsSet(ipc::SettingsPatch{.gameMode = on, .gameRoute = route, .gameProcesses = list}));
  }
  // Each call makes a new session, even though all share the id "p1". Ownership of the bridge goes
  // by the object, which is why Stop(session()) below acts as a stranger's call. The vector keeps
  // them for TearDown.
  std::shared_ptr<Session> session() {
    return sessions_.emplace_back(
        std::make_shared<Session>(base::Context::Background(), "p1", std::string(ipc::mode::kTun)));
  }
  static bool hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  const std::string token_ = std::string(64, 'd');
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(GamesChannel, ASessionsBridgeCarriesItsConfigurationAndFallback) {
  answer(200, config(mine_));
  auto s = session();
  // The last argument lists ports the session's own configuration uses. The counter offers 20001
  // and 20002, both are refused as taken, and 20003 goes to the fallback.
  auto acc = s_->games().Prepare(s, token_, {20001, 20002});
  ASSERT_TRUE(acc.bridge && acc.fallback);
  EXPECT_EQ(acc.bridge->Port, 1080);
  EXPECT_EQ(acc.bridge->User, "bridge-user");
  EXPECT_EQ(acc.fallback->Port, 20003);  // past the ports the configuration took
  // The fallback inbound gets a random name and password of 32 hex digits each.
  EXPECT_TRUE(hex32(acc.fallback->User) && hex32(acc.fallback->Pass));
  EXPECT_EQ(bridge_->starts, 1);
  EXPECT_TRUE(bridge_->bound);
  EXPECT_EQ(bridge_->ids, (std::vector<std::string>{"de-1", "pl-1"}));
  EXPECT_TRUE(s_->games().Have());
  EXPECT_EQ(s_->games().State().sess, s);
  EXPECT_TRUE(s_->games().State().run);

  // The next candidate of the same session keeps the bridge and only gives it the new fallback inbound.
  auto next = s_->games().Prepare(s, token_, {});
  ASSERT_TRUE(next.fallback);
  EXPECT_NE(next.fallback->User, acc.fallback->User);
  EXPECT_EQ(bridge_->starts, 1);
  EXPECT_EQ(bridge_->fallbacks, 1);
  EXPECT_EQ(requests(), 1u);

  // A stop counts only when it comes from the session that owns the bridge; a late stop from an
  // earlier session must not take it away from the next one.
  s_->games().Stop(session());  // not the owner
  EXPECT_TRUE(bridge_->running);
  s_->games().Stop(s);
  EXPECT_FALSE(bridge_->running);
  EXPECT_FALSE(s_->games().State().sess);
}

TEST_F(GamesChannel, NoBridgeWithoutGamesThroughTheVPNOrAFreePort) {
  // With the route set to direct the channel has no use, so Prepare returns before it fetches a
  // configuration or touches the bridge.
  games(true, "direct");
  auto s = session();
  EXPECT_FALSE(s_->games().Prepare(s, token_, {}).bridge);
  EXPECT_EQ(bridge_->starts, 0);
  EXPECT_EQ(requests(), 0u);

  games(true, "vpn");
  answer(200, config(mine_));
  // Every call now returns a port that is already in use, so Prepare runs out of tries and hands
  // out no bridge.
  freePort = [] { return base::Result<uint16_t>(20001); };
  EXPECT_FALSE(s_->games().Prepare(s, token_, {20001}).bridge);  // every one of 8 answers was taken
  EXPECT_FALSE(bridge_->running);
}

TEST_F(GamesChannel, RefusalWindows) {
  // Builds a refusal in the client's form: the error details are attached under kRefused, and the
  // wrap on top checks that OffFor still finds them.
  auto refusal = [](std::string code, std::chrono::milliseconds after = 0ms, std::string reason = "") {
    clientapi::Error e{.Code = std::move(code), .RetryAfter = after, .Reason = std::move(reason)};
    return base::Error::WithDetail(e.Text(), e, clientapi::kRefused).Wrap("awg");
  };
  // A RetryAfter replaces the usual length: `unavailable` waits 5 min without one and 90 s with
  // one, while 3 h is cut to 1 h. `why` joins code and reason when there is a reason, as in
  // "unavailable/maintenance". `drop` tells whether the held configuration is given up.
  struct Case {
    base::Error err;
    base::Duration length;
    std::string why;
    bool drop;
  } cases[] = {
      {base::Error("не найдено").Wrap(clientapi::ErrAWGOff.name(), clientapi::ErrAWGOff), 1h, "off", true},
      {refusal("blocked"), 1h, "blocked", true},
      {refusal("signed_out"), 1h, "signed_out", true},
      {refusal("unavailable", 0ms, "maintenance"), 5min, "unavailable/maintenance", false},
      {refusal("unavailable", 90s), 90s, "unavailable", false},
      {refusal("rate_limited"), 60s, "rate_limited", false},
      {refusal("rate_limited", 3h), 1h, "rate_limited", false},  // never past AWGOff
      {base::Error("поля").Wrap(clientapi::ErrBadResponse.name(), clientapi::ErrBadResponse), 1h, "bad_response", true},
      {base::Error("нет сети", clientapi::ErrUnreachable), 2min, "network", false},
      {base::Error("долго", base::errc::kDeadline).Wrap("запрос"), 2min, "network", false},
      {refusal("key_in_use"), 5min, "key_in_use", false},
      {base::Error("ключ AmneziaWG: диск"), 5min, "error", false},
  };
  for (const auto& c : cases) {
    auto w = s_->games().OffFor(c.err);
    EXPECT_EQ(w.length, c.length) << c.err.Message();
    EXPECT_EQ(w.why, c.why) << c.err.Message();
    EXPECT_EQ(w.drop, c.drop) << c.err.Message();
  }
}

TEST_F(GamesChannel, ARefusalThatDropsTheConfigurationKeepsTheBridgeOffUntilTheSettingsChange) {
  answer(403, R"({"ok":false,"error":"blocked"})");
  auto s = session();
  EXPECT_FALSE(s_->games().Prepare(s, token_, {}).bridge);
  EXPECT_EQ(bridge_->starts, 0);
  EXPECT_TRUE(s_->games().Denied());
  EXPECT_EQ(s_->games().State().offWhy, "blocked");
  // Asked again inside the window, Prepare refuses without a request, as the count below confirms.
  EXPECT_FALSE(s_->games().Prepare(s, token_, {}).bridge);
  EXPECT_EQ(requests(), 1u);  // the window holds

  // A settings change allows asking again at once.
  games(false, "vpn");
  // Switching off and on again leaves the settings as they were, but each step is a change, and
  // that ends a window of this kind. Compare the next test, where the same two steps do not.
  games(true, "vpn");
  answer(200, config(mine_));
  EXPECT_TRUE(s_->games().Prepare(s, token_, {}).bridge);
  EXPECT_EQ(requests(), 2u);
  EXPECT_FALSE(s_->games().Denied());
}

TEST_F(GamesChannel, AWaitIsNotCutShortBySettings) {
  // `rate_limited` asks the client to wait and says nothing about the account, so flipping a
  // setting must not become a way to ask sooner.
  answer(429, R"({"ok":false,"error":"rate_limited"})");
  auto s = session();
  EXPECT_FALSE(s_->games().Prepare(s, token_, {}).bridge);  // nothing to run, and not the network
  games(false, "vpn");
  games(true, "vpn");
  EXPECT_FALSE(s_->games().Prepare(s, token_, {}).bridge);
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(s_->games().Denied());
  EXPECT_EQ(s_->games().State().offWhy, "rate_limited");
}

TEST_F(GamesChannel, OneFetchAtATimeForAToken) {
  // The half-second delay keeps the first fetch in flight while the second is asked for; the
  // second must then get the same event back instead of starting its own request.
  answer(200, config(mine_), "GET", 500);
  auto s = session();
  auto first = s_->games().Fetch(s, token_);
  EXPECT_EQ(s_->games().Fetch(s, token_), first);
  ASSERT_TRUE(first->WaitFor(20s));
  EXPECT_EQ(requests(), 1u);
}

TEST_F(GamesChannel, TurningTheRouteOffDropsTheTunnelsAndKeepsTheBridge) {
  answer(200, config(mine_));
  auto s = session();
  ASSERT_TRUE(s_->games().Prepare(s, token_, {}).bridge);
  games(true, "vpn", {"game.exe", "other.exe"});  // a second game changes nothing here
  EXPECT_EQ(bridge_->Updates(), std::vector<std::string>{});
  games(true, "direct");
  // The fake notes an update with no servers as "-". Turning the route off thus empties the bridge
  // of tunnels but leaves it running, and turning it on again gives back "de-1,pl-1" with no new
  // start.
  EXPECT_EQ(bridge_->Updates(), std::vector<std::string>{"-"});
  EXPECT_TRUE(bridge_->running);
  EXPECT_FALSE(s_->games().State().run);
  games(true, "vpn");
  EXPECT_EQ(bridge_->Updates(), (std::vector<std::string>{"-", "de-1,pl-1"}));
  EXPECT_TRUE(s_->games().State().run);
}

// A refusal window that keeps the configuration is retried for the login it came for only: once another login has
// taken over, the retry asks nothing (that login's own asks come after its revoke).
class GamesRetry : public GamesChannel {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which copies timing_ into the service; set after it, the shorter
    // window would have no effect.
    timing_.AWGBusy = 300ms;
    GamesChannel::SetUp();
  }
};

TEST_F(GamesRetry, AWindowOfAnEarlierLoginIsNotRetriedForTheNext) {
  answer(200, config(mine_));
  auto s = session();
  ASSERT_TRUE(s_->games().Prepare(s, token_, {}).bridge);
  // The answer has status 200 but `ok` is false. It opens a window that keeps the configuration,
  // which is the kind that gets retried.
  answer(200, R"({"ok":false,"error":"internal"})");
  ASSERT_TRUE(s_->games().Fetch(s, token_)->WaitFor(20s));
  ASSERT_EQ(s_->games().State().offWhy, "internal");
  ASSERT_EQ(requests(), 2u);

  // Relogin returns a step to run after the revoke; it is dropped here, so it does not run in this
  // test.
  static_cast<void>(s_->games().Relogin(std::string(64, 'e'), false));
  ASSERT_FALSE(s_->games().State().run);
  // Past the window, several times over: no request for the new login.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (requests() == 2u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // The wait of 2 s covers more than six windows of 300 ms. The loop leaves early if a request
  // does appear, so a broken rule fails quickly.
  EXPECT_EQ(requests(), 2u);
}

TEST_F(GamesChannel, ANewLoginTakesTheOldKeysTunnelsDownAndAsksAfterTheRevoke) {
  answer(200, config(mine_));
  auto s = session();
  ASSERT_TRUE(s_->games().Prepare(s, token_, {}).bridge);
  ASSERT_TRUE(keys_->Has());

  const std::string next(64, 'e');
  auto then = s_->games().Relogin(next, true);
  // The old key is gone as soon as Relogin returns, before the revoke has been answered, so
  // nothing can bring up tunnels with it meanwhile.
  EXPECT_FALSE(keys_->Has());
  EXPECT_EQ(bridge_->Updates(), std::vector<std::string>{"-"});
  EXPECT_TRUE(bridge_->running);  // the games keep the fallback path
  AWGState st = s_->games().State();
  EXPECT_EQ(st.tok, next);
  EXPECT_FALSE(st.cfg || st.run);
  ASSERT_TRUE(st.revoking);

  // A fetch started during the revoke waits for it.
  auto fetched = s_->games().Fetch(s, next);
  // The count stays at 1, the first login's GET: this fetch is registered but has sent nothing
  // while `revoking` is set.
  EXPECT_FALSE(fetched->Fired());
  EXPECT_EQ(requests(), 1u);
  answer(200, R"({"ok":true,"hasKey":false})");
  answer(200, config(mine_), "POST");
  // Runs the step Relogin returned, as its caller would once the revoke is done. That releases the
  // waiting fetch, which sends a GET, learns there is no key and sends a POST: 1 + 2 = 3 requests.
  then();
  EXPECT_FALSE(s_->games().State().revoking);
  ASSERT_TRUE(fetched->WaitFor(20s));
  EXPECT_EQ(requests(), 3u);
}

}  // namespace
}  // namespace app
