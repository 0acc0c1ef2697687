// Sessions against stand-in cores and filters: the refusals of connect, the road from connect to disconnect, the
// rounds over candidates, a core that dies, the failures that wait, the candidate order and the filter policy.
#include <gtest/gtest.h>

#include "service/internal/app/account/expiry.hpp"
#include "service/internal/app/account/report.hpp"
#include "service/internal/app/session/fakes_test.hpp"
#include "service/internal/app/session/run.hpp"

namespace app {
namespace {

TEST_F(SessionsTest, ConnectRefusesBeforeTouchingTheSession) {
  start();
  EXPECT_EQ(connect("a")->code, "no_subscription");
  login({profile("a", "192.0.2.1")});
  struct Case {
    std::string id, mode, code, message;
  } cases[] = {
      {"  ", "", "bad_params", "Не указан сервер."},
      {std::string("a\x01", 2), "", "bad_params", "Неверный идентификатор сервера."},
      {"a", "fast", "bad_params", "Неизвестный режим: нужен «tun» или «proxy»."},
      {"own", "", "bad_params", "Свой прокси не настроен. Добавьте его в списке серверов."},
      {"gone", "", "bad_params", "Такого сервера нет в подписке. Обновите список серверов."},
  };
  for (const auto& c : cases) {
    auto e = connect(c.id, c.mode);
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->code, c.code) << c.id;
    EXPECT_EQ(e->message, c.message) << c.id;
  }
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
  EXPECT_EQ(runner->started(), 0u);
}

TEST_F(SessionsTest, ConnectCountersAndDisconnectLeaveNothingBehind) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "a");
  EXPECT_EQ(s.mode, "proxy");
  EXPECT_GT(s.since, 0);
  EXPECT_EQ(s.httpProxy, "127.0.0.1:10809");
  // The configuration is gone once the core is ready; the journal holds the running core.
  EXPECT_FALSE(configLeft());
  EXPECT_EQ(pendingJournal(), 1u);
  auto config = runner->last()->config;
  EXPECT_NE(config.find("10808"), std::string::npos);

  rx = 4000;
  tx = 300;
  s = waitStatus([](const ipc::Status& st) { return st.rxBytes == 4000; });
  EXPECT_EQ(s.txBytes, 300);
  // The same connect again changes nothing.
  EXPECT_FALSE(connect("a"));
  EXPECT_EQ(runner->started(), 1u);
  EXPECT_EQ(svc->SettingsGet().lastProfileId, "a");

  svc->sessions().Disconnect();
  s = svc->Status();
  EXPECT_EQ(s.state, ipc::state::kDisconnected);
  EXPECT_EQ(s.rxBytes, 0);
  EXPECT_TRUE(runner->last()->stopped);
  EXPECT_EQ(pendingJournal(), 0u);
  EXPECT_FALSE(configLeft());
}

// A core whose stop throws what is no std::exception still ends its session: the disconnect that waits for it
// returns, and the session ends as an internal failure.
TEST_F(SessionsTest, AStopThatThrowsAnythingStillEndsTheSession) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  runner->last()->stopThrows = true;
  auto returned = std::make_shared<base::Signal>();
  std::thread([this, returned] {
    svc->sessions().Disconnect();
    returned->Fire();
  }).detach();
  ASSERT_TRUE(returned->WaitFor(20s)) << "the disconnect waits for a session that never ends";
  EXPECT_NE(svc->Status().state, ipc::state::kConnected);
}

// The panel gives a server a new id: the running core, the status and the last choice follow it without a restart,
// and a later plan for the old id finds the same server.
TEST_F(SessionsTest, ARenamedServerIsTheSameServer) {
  start();
  login({profile("a", "192.0.2.1"), profile("c", "192.0.2.3")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).profileId, "a");
  auto proc = currentProc();
  ASSERT_TRUE(proc);

  auto renamed = profile("b", "192.0.2.1");
  renamed.Name = "Сервер b";
  renamed.Config = json::Raw::From(R"({"remarks":"новое имя","outbounds":[{"tag":"proxy","protocol":"socks",)"
                                   R"("settings":{"servers":[{"address":"192.0.2.1","port":1080}]}}]})")
                       .value();
  login({renamed, profile("c", "192.0.2.3")});
  svc->sessions().OnSubUpdated(false);
  auto st = waitStatus([](const ipc::Status& s) { return s.profileId == "b"; });
  EXPECT_EQ(st.profileId, "b");
  EXPECT_EQ(st.profileName, "Сервер b");
  EXPECT_EQ(st.state, ipc::state::kConnected);
  EXPECT_EQ(currentProc(), proc);
  EXPECT_TRUE(waitFor([&] { return svc->SettingsGet().lastProfileId == "b"; }));

  // A new round of the same session plans the renamed server, not "auto".
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_EQ(plan(s).candidates.at(0).ID, "b");
  // Gone without a twin, the server gives way.
  login({profile("c", "192.0.2.3")});
  svc->sessions().OnSubUpdated(false);
  EXPECT_TRUE(waitFor([&] { return currentProc() != proc; }));
}

TEST_F(SessionsTest, AutoPassesOverADeadServer) {
  start();
  login({profile("dead", std::string(kDeadHost)), profile("live", "192.0.2.2")});
  ASSERT_FALSE(connect("auto"));
  auto s = waitState(ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "live");
  EXPECT_EQ(runner->started(), 2u);
  EXPECT_TRUE(runner->procs[0]->stopped);
  EXPECT_EQ(pendingJournal(), 1u);
}

TEST_F(SessionsTest, ADeadCoreReconnectsAndTheCountersGoOn) {
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  rx = 1000;
  ASSERT_EQ(waitStatus([](const ipc::Status& s) { return s.rxBytes == 1000; }).rxBytes, 1000);

  // The dead core's last reading stays 1000; the next one counts from zero.
  runner->last()->Die({"panic: boom"});
  rx = 0;
  ASSERT_TRUE(waitFor([&] { return runner->started() == 2 && svc->Status().state == ipc::state::kConnected; }));
  EXPECT_TRUE(rec.Saw(ipc::state::kReconnecting));
  // The new core counts from zero; the status adds the first core's totals.
  rx = 500;
  EXPECT_EQ(waitStatus([](const ipc::Status& s) { return s.rxBytes == 1500; }).rxBytes, 1500);
  EXPECT_EQ(pendingJournal(), 1u);
}

// A session that the subscription's end stopped leaves a mark to come back after a renewal; the next connected
// session and the user's disconnect each take it away. Other account refusals leave none.
TEST_F(SessionsTest, TheSubscriptionsEndMarksTheSessionForAReconnect) {
  start();
  login({profile("a", "192.0.2.1")});
  svc->login().SetToken(std::string(64, 'c'));
  auto wanted = [&] {
    StateLock lock(stateMu());
    return svc->expiry().ReconnectWantedLocked(lock).value_or("");
  };
  auto subEnd = [&] { return files::ReadFile(files::Join(scratch.path(), "sub-end.json"), 4096).value_or(""); };
  auto endWith = [&](const char* code) {
    ASSERT_FALSE(connect("a"));
    ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
    failSession(ipc::ErrorInfo{code, "Подписка закончилась"});
    ASSERT_EQ(waitState(ipc::state::kError).state, ipc::state::kError);
  };
  for (const char* code : {"expired", "traffic_limit"}) {
    endWith(code);
    EXPECT_EQ(wanted(), "a") << code;
    EXPECT_TRUE(waitFor([&] { return subEnd().find(R"("profile":"a")") != std::string::npos; })) << code;
    ASSERT_FALSE(connect("a"));
    ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
    EXPECT_EQ(wanted(), "") << code << ": the session is back";
    EXPECT_TRUE(waitFor([&] { return subEnd().empty(); })) << code << ": " << subEnd();
    svc->sessions().Disconnect();
  }
  endWith("expired");
  svc->sessions().Disconnect();
  EXPECT_EQ(wanted(), "") << "the user disconnected";
  endWith("no_device_slot");
  EXPECT_EQ(wanted(), "");
  // After the user's disconnect, an end of the subscription that the backend tells later brings nothing back.
  svc->sessions().Disconnect();
  clientapi::Account ended;
  ended.State = "ended";
  ended.EndedAt = std::chrono::system_clock::now();
  svc->expiry().ApplyAccountState(std::string(64, 'c'), ended);
  EXPECT_EQ(wanted(), "") << "the user disconnected after the account ended the session";
}

// A report sent while the session's core is still coming up is scrubbed of that core's local SOCKS login too: the
// core's log lines already carry it.
TEST_F(SessionsTest, AReportForgetsNoSOCKSLoginOfACoreStillConnecting) {
  probeFails = true;  // the core runs but never proves ready: the session stays "connecting"
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  auto health = [&] {
    auto s = session();
    StateLock lock(stateMu());
    return s && s->cur ? s->cur->healthAddr : std::string();
  };
  ASSERT_TRUE(waitFor([&] { return !health().empty(); }));
  std::string addr, again;
  std::vector<std::string> secrets;
  // A run that gave way to the next try meanwhile had another login: ask again.
  do {
    addr = health();
    secrets = svc->reportUpload().KnownSecrets();
    again = health();
  } while (addr != again);
  EXPECT_EQ(svc->Status().state, ipc::state::kConnecting);
  auto creds = SocksCreds(addr);
  ASSERT_EQ(creds.size(), 3u) << addr;
  for (const auto& c : creds) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), c), secrets.end()) << c;
  }
}

TEST_F(SessionsTest, AMissingCoreWaitsWithTheReinstallMessage) {
  runner->missing = true;
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  auto s = waitStatus([](const ipc::Status& st) { return st.error.has_value(); });
  EXPECT_EQ(s.state, ipc::state::kError);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->title, "Не найдены файлы программы");
  EXPECT_EQ(s.error->message, "Не найдены файлы программы: нет ядра VPN (xray). Переустановите Orvanta VPN.");
  EXPECT_FALSE(s.autoOffer);
  EXPECT_FALSE(configLeft());
  EXPECT_EQ(pendingJournal(), 0u);
  svc->sessions().Disconnect();
  EXPECT_EQ(svc->Status().state, ipc::state::kDisconnected);
}

TEST_F(SessionsTest, BusyProxyPortsStartNothing) {
  d.PortBusy = [](uint16_t port) { return port == 10809; };
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a"));
  auto s = waitStatus([](const ipc::Status& st) { return st.error.has_value(); });
  EXPECT_EQ(s.state, ipc::state::kError);
  EXPECT_EQ(s.error->title, "Порты прокси заняты");
  EXPECT_EQ(runner->started(), 0u);
  EXPECT_FALSE(configLeft());
  EXPECT_EQ(pendingJournal(), 0u);
}

TEST_F(SessionsTest, RejectedConfigurations) {
  d.Build = [](std::string_view, const xcfg::Options&) -> base::Result<std::string> {
    return base::Fail("xcfg: конфиг хоста — не объект JSON");
  };
  start();
  login({profile("a", "192.0.2.1"), profile("b", "192.0.2.2")});

  // A chosen server: the session waits with the error, offering automatic choice at once.
  ASSERT_FALSE(connect("a"));
  auto s = waitStatus([](const ipc::Status& st) { return st.autoOffer.has_value(); });
  EXPECT_EQ(s.state, ipc::state::kError);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->title, "Настройки сервера не подошли");
  ASSERT_TRUE(s.autoOffer);
  EXPECT_EQ(s.autoOffer->profileId, "a");

  // Automatic choice: each candidate is marked broken, and with none left the session ends with the last error.
  ASSERT_FALSE(connect("auto"));
  s = waitStatus([&](const ipc::Status& st) { return st.state == ipc::state::kError && !sessionExists(); });
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->title, "Настройки сервера не подошли");
  EXPECT_FALSE(s.autoOffer);
  EXPECT_EQ(runner->started(), 0u);
}

TEST_F(SessionsTest, AutomaticOrderFollowsChoicePingsAndBalancers) {
  start();
  std::vector<CachedProfile> list = {profile("A", "192.0.2.1"), profile("B", "192.0.2.2"), profile("C", "192.0.2.3"),
                                     profile("D", "192.0.2.4", true), profile("E", "192.0.2.5")};
  auto ids = [&](const std::vector<CachedProfile>& l) {
    std::string out;
    for (const auto& p : l) out += p.ID;
    return out;
  };
  svc->sessions().StorePings({{"A", 80, "ok"}, {"C", 0, "tcp"}, {"D", 300, "ok"}, {"E", 40, "ok"}});
  EXPECT_EQ(ids(order(list, "B", "C")), "BDEAC");
  // When every ping failed, pings count for nothing.
  svc->sessions().StorePings({{"A", 0, "error"}, {"C", 0, "tcp"}, {"D", 0, "tcp"}, {"E", 0, "error"}});
  EXPECT_EQ(ids(order(list, "B", "C")), "CBDAE");
}

TEST(ExitError, ClassifiesTheCoresLastWords) {
  struct Case {
    std::vector<std::string> lines;
    std::string code, title;
    StartOutcome outcome;
    bool tun = false;
  } cases[] = {
      // A TUN inbound that cannot start names only the system's reason, often without the word "tun".
      {{"app/proxyman/inbound: failed to start proxy > Cannot create a file when that file already exists."},
       "tun_failed",
       "",
       StartOutcome::kNext,
       true},
      {{"app/proxyman/inbound: failed to start proxy > Access is denied."},
       "tun_failed",
       "",
       StartOutcome::kNext,
       true},
      {{"failed to listen TCP on 127.0.0.1:20001 > bind: address already in use"},
       "xray_failed",
       "Порты прокси заняты",
       StartOutcome::kNext,
       true},
      {{"Failed to start: app/proxyman/inbound: failed to create wintun adapter"},
       "tun_failed",
       "",
       StartOutcome::kNext},
      {{"Failed to start: failed to listen TCP on 127.0.0.1:10808 > only one usage of each socket address"},
       "xray_failed",
       "Порты прокси заняты",
       StartOutcome::kNext},
      {{"Failed to start: main: failed to load config files: [run/xray.json] > infra/conf: failed to build"},
       "xray_failed",
       "Настройки сервера не подошли",
       StartOutcome::kRejected},
      {{"panic: runtime error"}, "xray_failed", "Ядро VPN неожиданно остановилось", StartOutcome::kNext},
  };
  for (const auto& c : cases) {
    auto r = exitError(c.lines, "windows", c.tun);
    EXPECT_EQ(r.err.code, c.code) << c.lines[0];
    EXPECT_EQ(r.err.title, c.title) << c.lines[0];
    EXPECT_EQ(r.outcome, c.outcome) << c.lines[0];
  }
}

TEST_F(SessionsTest, FilterPolicyFollowsModeAndKillSwitch) {
  d.TunLUID = [](const std::string&) { return std::pair<uint64_t, bool>{77, true}; };
  start();
  login({profile("a", "192.0.2.1")});

  // Proxy mode without the kill switch: no filters at all.
  ASSERT_FALSE(connect("a", "proxy"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_TRUE(engine->now().Empty());
  setKillSwitch(true);
  auto p = engine->now();
  EXPECT_TRUE(p.Block);
  EXPECT_FALSE(p.BlockOutsideDNS);
  EXPECT_EQ(p.XrayPath, d.XrayPath);
  EXPECT_TRUE(svc->Status().killSwitch.active);

  // TUN: DNS outside the tunnel and IPv6 closed, the adapter permitted once known.
  setKillSwitch(false);
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).mode, "tun");
  ASSERT_TRUE(waitFor([&] { return engine->now().TunLUID == 77; }));
  p = engine->now();
  EXPECT_FALSE(p.Block);
  EXPECT_TRUE(p.BlockOutsideDNS);
  EXPECT_TRUE(p.BlockIPv6);
  EXPECT_EQ(p.ServicePath, d.ServicePath);

  svc->sessions().Disconnect();
  EXPECT_TRUE(engine->now().Empty());
}

// The tunnel's routes come and go with a TUN core, unseen by the network watcher: the connections that the HTTP clients
// keep are dropped once the tunnel is up and once its core has stopped. A proxy-mode core changes no route.
TEST_F(SessionsTest, TheTunnelsCoreDropsTheKeptConnectionsAtConnectAndAtDisconnect) {
  std::atomic<int> drops{0};
  d.DropIdle = [&drops] { ++drops; };
  start();
  login({profile("a", "192.0.2.1")});
  ASSERT_FALSE(connect("a", "proxy"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  svc->sessions().Disconnect();
  EXPECT_EQ(drops, 0);

  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).mode, "tun");
  EXPECT_EQ(drops, 1);
  svc->sessions().Disconnect();
  EXPECT_TRUE(runner->last()->stopped);
  EXPECT_EQ(drops, 2);
}

TEST_F(SessionsTest, RefusedFiltersFallBackToFlagsOnlyAndRetry) {
  refuseFull = true;
  engine->refuse = [this](const killswitch::Policy& p) { return refuseFull && !p.XrayPath.empty(); };
  start();
  login({profile("a", "192.0.2.1")});
  setKillSwitch(true);
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_TRUE(waitFor([&] { return engine->now().Block; }));
  auto p = engine->now();
  EXPECT_EQ(p, p.FlagsOnly());  // the same blocks, no permits
  EXPECT_TRUE(p.BlockOutsideDNS && p.BlockIPv6);

  refuseFull = false;
  ASSERT_TRUE(waitFor([&] { return engine->now().XrayPath == d.XrayPath; }));
  EXPECT_TRUE(engine->now().Block);
  // No moment was unprotected: every policy in force blocked at least as much.
  for (const auto& tried : engine->all()) {
    if (!tried.Empty()) {
      EXPECT_TRUE(tried.Block) << "a policy without the block was tried";
    }
  }
}

// The proxy core's file is gone (an antivirus took it): its permit alone is left out, and the service's own stays,
// so that the backend, the support upload and the doctor still get out; the log names the program.
TEST_F(SessionsTest, AMissingProgramFileCostsOnlyItsOwnPermit) {
  // The engine asks after the case too, when the service's stop takes the filters down.
  auto gone = std::make_shared<std::atomic<bool>>(true);
  engine->unknown = [gone](const killswitch::Policy& p) { return *gone && !p.XrayPath.empty(); };
  auto& log = captureLog();
  start();
  login({profile("a", "192.0.2.1")});
  setKillSwitch(true);
  ASSERT_FALSE(connect("a", "tun"));
  ASSERT_TRUE(waitFor([&] { return engine->now().Block; }));
  auto p = engine->now();
  EXPECT_TRUE(p.XrayPath.empty());
  EXPECT_EQ(p.ServicePath, d.ServicePath);
  EXPECT_TRUE(p.BlockOutsideDNS && p.BlockIPv6);
  EXPECT_EQ(log.Starting("фильтры поставлены без разрешения программе").size() >= 1, true) << log.Text();
  EXPECT_NE(log.Text().find("program=xray"), std::string::npos) << log.Text();

  // The file is back: the retry brings the core's permit with it.
  *gone = false;
  ASSERT_TRUE(waitFor([&] { return engine->now().XrayPath == d.XrayPath; }));
  EXPECT_EQ(engine->now().ServicePath, d.ServicePath);
}

// A subscription panel whose download waits until it is let go, then serves one server.
class HeldPanel final : public SubFetcher {
 public:
  base::Result<sub::Subscription> Fetch(const base::Context& ctx, std::string_view) override {
    ++downloads;
    bool let = base::Select(base::On(release, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
    if (!let) return base::Fail("панель не ответила", base::errc::kDeadline);
    sub::Subscription s;
    s.Profiles.push_back(sub::Profile{
        .ID = "a", .Name = "Сервер a", .Kind = "tcp", .Config = std::string(profile("a", "192.0.2.1").Config.text())});
    return s;
  }
  base::Signal release;
  std::atomic<int> downloads{0};
};

// After a renewal the stored list is not used; while the panel has not served the fresh one, the session says that
// it waits for it and connects as soon as the list comes, with no press of «Повторить».
TEST_F(SessionsTest, AfterARenewalTheSessionConnectsWhenTheFreshListComes) {
  auto panel = std::make_shared<HeldPanel>();
  d.Sub = panel;
  d.Timing.ConnectRefresh = 50ms;
  start();
  login({profile("a", "192.0.2.1")});
  clientapi::Account ended, active;
  ended.State = "ended";
  active.State = "active";
  ASSERT_FALSE(svc->expiry().ApplyAccountState("", ended));
  ASSERT_TRUE(svc->expiry().ApplyAccountState("", active));
  rec.Clear();

  ASSERT_FALSE(connect("a"));
  auto waiting = waitStatus([](const ipc::Status& st) { return st.error && st.error->title == "Подписка действует"; });
  ASSERT_TRUE(waiting.error);
  EXPECT_EQ(waiting.state, ipc::state::kError);
  EXPECT_EQ(waiting.error->message,
            "Получаем список серверов: сервер подписок ещё не обновился. Пробуем снова сами — обычно это несколько "
            "минут.");
  ASSERT_TRUE(waitFor([&] { return panel->downloads.load() >= 1; }));
  EXPECT_TRUE(sessionExists()) << "the session gave up on the list it promised to wait for";

  panel->release.Fire();
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected);
  EXPECT_EQ(s.profileId, "a");
  auto seq = rec.Sequence();
  ASSERT_GE(seq.size(), 3u);
  EXPECT_EQ(seq.front(), "connecting");
  EXPECT_EQ(seq.back(), "connected");
  for (const auto& step : seq) {
    EXPECT_TRUE(step == "connecting" || step == "connecting:panel_unavailable" || step == "error:panel_unavailable" ||
                step == "connected")
        << step;
  }
  EXPECT_NE(std::find(seq.begin(), seq.end(), "error:panel_unavailable"), seq.end());
}

}  // namespace
}  // namespace app
