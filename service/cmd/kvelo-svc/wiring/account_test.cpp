// What the account side of the shipped program sets off in its sessions and what a long network test holds back:
// the connection log that travels with a report, the subscription's end that ends a session, and the quiet that a
// long test asks for.
#include "lab/wine/wfp/wfp.hpp"
#include "service/cmd/kvelo-svc/wiring/wired_test.hpp"

namespace svc {
namespace {

constexpr std::string_view kEndedNotice =
    R"([{"remarks":"Подписка истекла — продлите её","outbounds":[{"tag":"proxy","protocol":"socks",)"
    R"("settings":{"servers":[{"address":"0.0.0.0","port":1080}]}}]}])";

constexpr std::string_view kQuickReport =
    R"("op":"run"=say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"всё в порядке",)"
    R"("checks":[],"findings":[]}})"
    "\n";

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

  std::string reportId = textAt(call("doctor.run"), {"result", "reportId"});
  ASSERT_FALSE(reportId.empty());
  ASSERT_TRUE(eventually([&] {
    return !textAt(call("doctor.report", R"({"reportId":")" + reportId + R"("})"), {"result", "id"}).empty();
  }));
  json::Value sent = call("doctor.send", R"({"reportId":")" + reportId + R"(","consent":true,"connLog":true})");
  ASSERT_EQ(sent.Find("error"), nullptr) << json::Write(sent);
  auto account = labctl::AccountState(kToken);
  ASSERT_TRUE(account);
  std::string reports = textAt(*account, {"reports"});
  EXPECT_NE(reports.find("accepted //h1.orvanta.test"), std::string::npos) << reports;
  // The capture goes on after a report; stopping it without keeping removes it, and the core drops its lines.
  EXPECT_NE(status({"connLog", "endsAt"}), "");
  EXPECT_EQ(call("connlog.stop", R"({"keep":false})").Find("error"), nullptr);
  EXPECT_EQ(status({"connLog"}), "");
  EXPECT_EQ(status({"connLogKept"}), "");
  EXPECT_TRUE(logHas("журнал соединений остановлен и удалён"));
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

  // The backend says the subscription ended, and the panel hands out only its notice.
  seedAccount(json::Object{{"daysLeft", 0}, {"state", "ended"}, {"endedAt", "2026-12-30"}});
  ASSERT_TRUE(labctl::SeedSubscription(kSubPath, kEndedNotice));
  // A fresh read of the account goes out at most once a minute: this one may wait for the login's.
  call("account", R"({"fresh":true})");
  ASSERT_TRUE(eventually([&] { return status({"state"}) == "error"; }, 90s)) << json::Write(call("status"));
  EXPECT_EQ(status({"error", "code"}), "expired");
  EXPECT_EQ(status({"error", "title"}), "Подписка закончилась");
  EXPECT_TRUE(logHas("серверов по подписке больше нет — заканчиваем подключение, фильтры снимаем"));
  EXPECT_TRUE(eventually([&] { return throughProxy("h1.orvanta.test", "/bytes/1").empty(); }))
      << "the core still carries traffic";
  if (filtering) {
    EXPECT_TRUE(eventually([] { return labwfp::FilterCount() == 0; }));
  }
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

TEST_F(Wired, ALongNetworkTestHoldsBackTheServicesOwnTraffic) {
  ScriptedDoctor doctor(run());
  doctor.script(R"("long":true=say {"type":"progress","step":"Долгая проверка","done":1,"total":9}|cmd|)"
                R"(say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"остановили",)"
                R"("checks":[],"findings":[],"long":{"schema":1,"status":"canceled","rows":[],"summary":[]}}})"
                "\n");
  start(doctor.program());
  login();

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
