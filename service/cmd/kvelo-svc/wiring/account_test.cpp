// What the account side of the shipped program sets off in its sessions and what a long network test holds back:
// the connection log that travels with a report, the subscription's end that ends a session, the connections its
// calls keep, and the quiet that a long test asks for.
#include <set>

#include "lab/wine/wfp/wfp.hpp"
#include "service/cmd/kvelo-svc/wiring/wired_test.hpp"

namespace svc {
namespace {

TEST_F(Wired, AConnectionLogCapturesADownloadAndTravelsWithTheReport) {
  ScriptedDoctor doctor(run());
  doctor.script(kQuickReport);
  start(doctor.program());
  login();
  connect("proxy");

  json::Value started = call("connlog.start");
  EXPECT_EQ(textAt(started, {"result", "restart"}), "true") << json::Write(started);
  // The running core had no access lines: it restarts with them, and the session comes back.
  ASSERT_TRUE(eventually([&] { return logHas("журнал соединений включён — перезапуск ядра"); }));
  ASSERT_TRUE(eventually([&] { return status({"state"}) == "connected"; }, 60s));
  EXPECT_NE(status({"connLog", "endsAt"}), "");
  ASSERT_NE(throughProxy("h1.orvanta.test", "/bytes/64").find("200 OK"), std::string::npos);

  std::string reports;
  ASSERT_NO_FATAL_FAILURE(sendReport(reports));
  EXPECT_NE(reports.find("accepted //h1.orvanta.test"), std::string::npos) << reports;
  // The capture goes on after a report; stopping it without keeping removes it, and the core drops its lines.
  EXPECT_NE(status({"connLog", "endsAt"}), "");
  EXPECT_EQ(call("connlog.stop", R"({"keep":false})").Find("error"), nullptr);
  EXPECT_EQ(status({"connLog"}), "");
  EXPECT_EQ(status({"connLogKept"}), "");
  EXPECT_TRUE(logHas("журнал соединений остановлен и удалён"));
}

// A program's connection to an IPv6 address through the local SOCKS5 proxy, which the session's rules send to the black
// hole; true once the core has closed it.
bool connectToIPv6() {
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = net::Dialer({}).DialTcp(ctx, "tcp", "127.0.0.1:10808");
  if (!conn) return false;
  std::string request("\x05\x01\x00\x05\x01\x00\x04", 7);  // no login; CONNECT to an IPv6 address
  request += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + std::string("\x01\x00\x50", 3);
  if (!(*conn)->Write(ctx, request)) return false;
  char buf[512];
  while (auto n = (*conn)->Read(ctx, buf)) {
    if (*n == 0) break;
  }
  return !ctx.Ended();
}

// A capture on a busy machine passes its budget; the lines that tell of a failure stay, however early they came, and
// reach support with the report.
TEST_F(Wired, AConnectionLogPastItsBudgetKeepsItsEarlyFailuresForTheReport) {
  ScriptedDoctor doctor(run());
  doctor.script(kQuickReport);
  // Every connection that the core carries for a program comes with twenty thousand more like it.
  start(doctor.program(), {"LAB_XRAY_ACCESS_CROWD=20000"});
  login();
  connect("proxy");
  ASSERT_EQ(textAt(call("connlog.start"), {"result", "restart"}), "true");
  ASSERT_TRUE(eventually([&] { return logHas("журнал соединений включён — перезапуск ядра"); }));
  ASSERT_TRUE(eventually([&] { return status({"state"}) == "connected"; }, 60s));

  // First a connection the core blocks, then more routine traffic than the journal keeps.
  ASSERT_TRUE(connectToIPv6());
  for (int i = 0; i < 2; ++i) ASSERT_NE(throughProxy("h1.orvanta.test", "/bytes/64").find("200 OK"), std::string::npos);

  std::string reports;
  ASSERT_NO_FATAL_FAILURE(sendReport(reports));
  EXPECT_NE(reports.find("block]"), std::string::npos) << reports.substr(0, 2000);
  EXPECT_NE(reports.find("accepted //h1.orvanta.test"), std::string::npos) << reports.substr(0, 2000);
  EXPECT_EQ(reports.find(R"("dropped":0)"), std::string::npos) << reports.substr(0, 2000);
}

// An account answer that ends the subscription ends the connected session with the account's error, its core and,
// where the system filters, its kill-switch filters.
TEST_F(Wired, AnEndedSubscriptionEndsTheSessionAndLiftsItsFilters) {
  start();
  login();
  ASSERT_EQ(textAt(call("settings.set", R"({"killSwitch":true})"), {"result", "killSwitch"}), "true");
  connect("proxy");
  // Under Wine the lab's filtering platform holds the filters; natively nothing on the machine is filtered.
  const bool filtering = labwfp::Available();
  EXPECT_EQ(filtering, onWindows());
  if (filtering) {
    EXPECT_GT(labwfp::FilterCount(), 0u);
  }

  endSubscription();
  EXPECT_EQ(status({"error", "title"}), "Подписка закончилась");
  EXPECT_TRUE(logHas("серверов по подписке больше нет — заканчиваем подключение, фильтры снимаем"));
  EXPECT_TRUE(eventually([&] { return throughProxy("h1.orvanta.test", "/bytes/1").empty(); }))
      << "the core still carries traffic";
  if (filtering) {
    EXPECT_TRUE(eventually([] { return labwfp::FilterCount() == 0; }));
  }
}

// A session that the subscription's end stopped comes back by itself when the subscription is renewed, unless the
// user disconnected meanwhile.
class Renewal : public Wired {
 protected:
  // Connected, ended, disconnected if told, then renewed: the renewal's line of the log, which says whether the
  // session comes back, once the renewal's download is behind us.
  std::string endAndRenew(bool disconnect) {
    start();
    login();
    connect("proxy");
    endSubscription();
    if (disconnect) {
      EXPECT_EQ(call("disconnect").Find("error"), nullptr);
      EXPECT_TRUE(eventually([&] { return status({"state"}) == "disconnected"; }));
    }
    return renew();
  }
  std::string renew() {
    const size_t fetched = logCount("подписка перекачана");
    seedAccount(json::Object{{"daysLeft", 30}, {"state", "active"}});
    EXPECT_TRUE(labctl::SeedSubscription(kSubPath, kServers));
    call("account", R"({"fresh":true})");
    EXPECT_TRUE(eventually([&] { return logCount("подписка перекачана") > fetched; }, 90s));
    std::string log = run().logText();
    size_t at = log.rfind("подписку продлили — обновляем список серверов");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
  }
};

TEST_F(Renewal, ReconnectsASessionThatTheEndStopped) {
  std::string renewed = endAndRenew(false);
  EXPECT_NE(renewed.find("подключимся=true"), std::string::npos) << renewed;
  EXPECT_TRUE(eventually([&] { return status({"state"}) == "connected"; }, 60s)) << json::Write(call("status"));
  EXPECT_TRUE(logHas("подписку продлили, VPN оборвался из-за её конца — подключаемся"));
}

// Nor does a later end and renewal bring back the session that the user disconnected: the disconnect forgot it.
TEST_F(Renewal, LeavesOffASessionThatTheUserDisconnectedAfterTheEnd) {
  std::string renewed = endAndRenew(true);
  EXPECT_NE(renewed.find("подключимся=false"), std::string::npos) << renewed;

  const size_t ended = logCount("подписка закончилась");
  seedAccount(json::Object{{"daysLeft", 0}, {"state", "ended"}, {"endedAt", "2026-12-30"}});
  ASSERT_TRUE(labctl::SeedSubscription(kSubPath, kEndedNotice));
  call("account", R"({"fresh":true})");
  ASSERT_TRUE(eventually([&] { return logCount("подписка закончилась") > ended; }, 90s));
  renewed = renew();
  EXPECT_NE(renewed.find("подключимся=false"), std::string::npos) << renewed;
  EXPECT_EQ(status({"state"}), "disconnected");
  EXPECT_FALSE(logHas("подписку продлили, VPN оборвался из-за её конца — подключаемся"));
}

// The requests of the service to the backend, the pairing service and the panel that the lab recorded after the one
// with this id.
size_t serviceRequestsAfter(int64_t id) {
  size_t n = 0;
  for (const char* host : {"api.orvanta.test", "pair.orvanta.test", "panel.orvanta.test"}) {
    for (const auto& r : labctl::Requests(host).value_or(json::Array{})) {
      const std::string path = textAt(r, {"path"});
      if (std::stoll(textAt(r, {"id"})) > id && !path.starts_with("/lab/")) ++n;
    }
  }
  return n;
}

int64_t lastRequestId() {
  auto all = labctl::Requests().value_or(json::Array{});
  return all.empty() ? 0 : std::stoll(textAt(all.back(), {"id"}));
}

// With the kill switch blocking and no tunnel up, the service's own calls still find their hosts: it asks the DNS
// servers itself, as a program the filters let through. The system's resolver would send the queries from the DNS
// Client service, which no filter permits (under Wine the lab's platform judges that as the system does).
TEST_F(Wired, TheServicesCallsResolveTheirHostsWhileTheKillSwitchBlocks) {
  // The only server never answers: the session stays between attempts, under the kill switch's filters.
  ASSERT_TRUE(labctl::SeedSubscription(
      kSubPath, R"([{"remarks":"🇳🇱 Нидерланды","outbounds":[{"tag":"proxy","protocol":"socks",)"
                R"("settings":{"servers":[{"address":"blackhole.orvanta.test","port":1080}]}}]}])"));
  start();
  login();
  ASSERT_EQ(textAt(call("settings.set", R"({"killSwitch":true})"), {"result", "killSwitch"}), "true");
  ASSERT_EQ(call("connect", R"({"profileId":"auto","mode":"proxy"})").Find("error"), nullptr);
  if (labwfp::Available()) {
    ASSERT_TRUE(eventually([] { return labwfp::FilterCount() > 0; }));
    auto dnsQuery = [](std::string program) {
      return labwfp::Classify({.program = std::move(program), .remote = "1.1.1.1", .proto = 17, .remotePort = 53})
          .verdict;
    };
    EXPECT_EQ(dnsQuery(R"(C:\windows\system32\svchost.exe)"), labwfp::Verdict::kBlock);
    EXPECT_EQ(dnsQuery(besideTests("kvelo-svc")), labwfp::Verdict::kPermit);
  }
  EXPECT_NE(status({"state"}), "connected");

  // The subscription's panel and the pairing service, each by its name.
  const int64_t before = lastRequestId();
  json::Value refreshed = call("profiles.refresh");
  EXPECT_EQ(refreshed.Find("error"), nullptr) << json::Write(refreshed);
  json::Value pairing = call("login.start");
  EXPECT_FALSE(textAt(pairing, {"result", "code"}).empty()) << json::Write(pairing);
  EXPECT_EQ(serviceRequestsAfter(before), 2u);
  if (labwfp::Available()) {
    EXPECT_GT(labwfp::FilterCount(), 0u);
  }
}

// The service's clients keep a connection for their next request: the login's pairing requests and the panel's two
// downloads in a row each come over one connection.
TEST_F(Wired, TheServicesCallsKeepTheirConnectionForTheNext) {
  start();
  login();
  json::Value refreshed = call("profiles.refresh");
  ASSERT_EQ(refreshed.Find("error"), nullptr) << json::Write(refreshed);
  for (const char* host : {"pair.orvanta.test", "panel.orvanta.test"}) {
    json::Array requests = labctl::Requests(host).value_or(json::Array{});
    std::multiset<std::string> peers;  // of the service's requests, not the lab's own
    for (const auto& r : requests)
      if (!textAt(r, {"path"}).starts_with("/lab/")) peers.insert(textAt(r, {"peer"}));
    ASSERT_GE(peers.size(), 2u) << host;
    EXPECT_EQ(peers.count(*peers.begin()), peers.size()) << host << ": " << json::Write(requests);
  }
}

TEST_F(Wired, ALongNetworkTestHoldsBackTheServicesOwnTraffic) {
  ScriptedDoctor doctor(run());
  doctor.script(R"("long":true=say {"type":"progress","step":"Долгая проверка","done":1,"total":9}|cmd|)"
                R"(say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"остановили",)"
                R"("checks":[],"findings":[],"long":{"schema":1,"status":"canceled","rows":[],"summary":[]}}})"
                "\n");
  start(doctor.program());
  login();
  // The login reads the account after its first download. A long test holds back what the service would send once
  // it has begun, not a read already on its way, which the lab would record after the test began: the test begins
  // when that read is answered.
  ASSERT_TRUE(eventually([&] { return logHas("аккаунт загружен"); }));

  json::Value run = call("doctor.run", R"({"long":true,"vpnOff":true})");
  std::string id = textAt(run, {"result", "reportId"});
  ASSERT_FALSE(id.empty()) << json::Write(run);
  ASSERT_TRUE(eventually([&] { return textAt(call("doctor.current"), {"result", "running"}) == "true"; }));
  const int64_t began = lastRequestId();

  struct Refusal {
    std::string_view method, params, message;
  } refusals[] = {
      {"login.start", "", "Идёт проверка сети — вход подождёт её конца. Остановить проверку можно в «Диагностике»."},
      {"profiles.ping", "",
       "Сейчас идёт долгая проверка сети: посторонние соединения исказят её замеры. Замерить можно, когда она "
       "закончится."},
      {"proxy.test", R"({"draft":{"type":"socks5","host":"vpn.orvanta.test","port":1080}})",
       "Сейчас идёт долгая проверка сети: посторонние соединения исказят её замеры. Замерить можно, когда она "
       "закончится."},
  };
  for (const auto& r : refusals) {
    json::Value answer = call(r.method, r.params);
    EXPECT_EQ(textAt(answer, {"error", "code"}), "long_running") << r.method << ": " << json::Write(answer);
    EXPECT_EQ(textAt(answer, {"error", "message"}), r.message) << r.method;
  }
  // A fresh account read would ask the backend.
  call("account", R"({"fresh":true})");
  EXPECT_EQ(serviceRequestsAfter(began), 0u) << json::Write(labctl::Requests().value_or(json::Array{}));

  const int64_t ended = lastRequestId();
  EXPECT_EQ(textAt(call("doctor.cancel", R"({"reportId":")" + id + R"("})"), {"result", "ok"}), "true");
  ASSERT_TRUE(eventually([&] { return textAt(call("doctor.current"), {"result", "running"}) != "true"; }));
  // After the test the service reads the account again by itself.
  EXPECT_TRUE(eventually([&] { return serviceRequestsAfter(ended) > 0; }));
}

}  // namespace
}  // namespace svc
