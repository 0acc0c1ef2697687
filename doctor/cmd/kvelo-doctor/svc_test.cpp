// The service mode over an in-memory pipe: the hello line, the job's checks, progress and the final line.
#include "doctor/cmd/kvelo-doctor/svc.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "lab/testing/scratch.hpp"

namespace doctor {
namespace {

using svcproto::SvcMsg;

// The parent's end: the given lines, then an input that stays open, as a parent's does while it waits.
ReadLine parent(std::vector<std::string> lines, bool closeAfter = false) {
  struct Source {
    std::mutex mu;
    std::deque<std::string> lines;
    bool closeAfter;
    std::condition_variable never;
  };
  auto src = std::make_shared<Source>();
  src->lines.assign(lines.begin(), lines.end());
  src->closeAfter = closeAfter;
  return [src](size_t limit) -> std::optional<std::string> {
    std::unique_lock lock(src->mu);
    if (src->lines.empty()) {
      if (src->closeAfter) return std::nullopt;
      src->never.wait(lock, [] { return false; });
    }
    std::string line = std::move(src->lines.front());
    src->lines.pop_front();
    if (line.size() + 1 > limit) return std::nullopt;
    return line;
  };
}

struct Served {
  int code;
  std::vector<SvcMsg> msgs;
};

Served serve(std::vector<std::string> lines, bool closeAfter = false) {
  Served s;
  std::vector<std::string> out;
  s.code = ServeSvc(
      parent(std::move(lines), closeAfter), [&](std::string_view l) { out.emplace_back(l); }, [](std::string_view) {});
  for (const std::string& l : out) {
    auto m = json::Decode<SvcMsg>(l);
    EXPECT_TRUE(m) << l;
    if (m) s.msgs.push_back(*m);
  }
  return s;
}

TEST(Svc, RefusesABadJobWithItsCode) {
  struct Row {
    std::string job;
    std::string code, message;
  };
  const Row rows[] = {
      {"not json", "bad_job", "задание не разобрано"},
      {R"({"proto":2,"op":"run","run":{}})", "wrong_proto", "другая версия протокола"},
      {R"({"proto":1,"op":"dance"})", "bad_job", "незнакомая операция"},
      {R"({"proto":1,"op":"run"})", "bad_job", "в задании нет проверки"},
  };
  for (const Row& r : rows) {
    Served s = serve({r.job});
    EXPECT_EQ(s.code, 2) << r.job;
    ASSERT_EQ(s.msgs.size(), 2u) << r.job;
    EXPECT_EQ(s.msgs[1].type, "error");
    EXPECT_EQ(s.msgs[1].code, r.code);
    EXPECT_EQ(s.msgs[1].message, r.message);
  }
  Served silent = serve({}, true);
  EXPECT_EQ(silent.code, 2);
  ASSERT_EQ(silent.msgs.size(), 1u);
  EXPECT_EQ(silent.msgs[0].type, "hello");
}

TEST(Svc, HelloVersionAndARun) {
  Served v = serve({R"({"proto":1,"op":"version"})"});
  EXPECT_EQ(v.code, 0);
  ASSERT_EQ(v.msgs.size(), 2u);
  EXPECT_EQ(v.msgs[0].mark, "KVELO-DOCTOR-VERSION:build=1:proto=1:");
  EXPECT_EQ(v.msgs[0].proto, 1);
  EXPECT_EQ(v.msgs[1].type, "version");

  Served run = serve({R"({"proto":1,"op":"run","run":{"ownClient":true}})"});
  EXPECT_EQ(run.code, 0);
  ASSERT_GE(run.msgs.size(), 3u);
  EXPECT_EQ(run.msgs[1].type, "progress");
  EXPECT_EQ(run.msgs[1].step, "Адаптеры и маршруты");
  EXPECT_EQ(run.msgs[1].total, 9);
  const SvcMsg& last = run.msgs.back();
  EXPECT_EQ(last.type, "report");
  ASSERT_TRUE(last.report);
  EXPECT_EQ(last.report->doctor->source, "builtin");
  EXPECT_EQ(run.msgs[run.msgs.size() - 2].step, "Итог");
}

// A long run answers its parent's cancel with its long report, with long progress before it.
TEST(Svc, ALongRunStopsOnCancel) {
  Served run = serve({R"({"proto":1,"op":"run","run":{"long":true}})", R"({"type":"cancel"})"});
  EXPECT_EQ(run.code, 0);
  ASSERT_GE(run.msgs.size(), 2u);
  const SvcMsg& last = run.msgs.back();
  ASSERT_EQ(last.type, "report");
  ASSERT_TRUE(last.report && last.report->longReport);
  EXPECT_EQ(last.report->longReport->status, "canceled");
  for (const SvcMsg& m : run.msgs) {
    if (m.type != "long") continue;
    ASSERT_TRUE(m.longStep);
    EXPECT_EQ(m.longStep->total, 19);
  }
}

// The parent turns our VPN on while the long test measures DNS, then cancels as the next section begins: the report
// says when our VPN came on, after every row of the sections before.
TEST(Svc, ALongRunNotesOurVPNTurnedOnMidTest) {
  struct Parent {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    void push(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    }
  };
  auto p = std::make_shared<Parent>();
  p->push(R"({"proto":1,"op":"run","run":{"long":true}})");
  ReadLine in = [p](size_t) -> std::optional<std::string> {
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [&] { return !p->lines.empty(); });
    std::string line = std::move(p->lines.front());
    p->lines.pop_front();
    return line;
  };
  std::optional<SvcMsg> report;
  bool vpnSent = false, cancelSent = false;
  int code = ServeSvc(
      in,
      [&](std::string_view l) {
        auto m = json::Decode<SvcMsg>(l);
        ASSERT_TRUE(m) << l;
        if (m->type == "report") report = std::move(*m);
        if (m->type != "long" || !m->longStep) return;
        if (m->longStep->current == "DNS: система и DNS через HTTPS" && !vpnSent) {
          vpnSent = true;
          p->push(R"({"type":"vpn","on":true})");
        }
        if (m->longStep->current == "Прямая связь с нашими серверами" && vpnSent && !cancelSent) {
          cancelSent = true;
          p->push(R"({"type":"cancel"})");
        }
      },
      [](std::string_view) {});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(vpnSent && cancelSent);
  ASSERT_TRUE(report && report->report && report->report->longReport);
  const ipc::LongReport& l = *report->report->longReport;
  EXPECT_EQ(l.status, "canceled");
  EXPECT_FALSE(l.env.ownVpn) << "it was off as the test began";
  EXPECT_GT(l.env.ownVpnAtMs, 0);
  bool envRows = false;
  for (const ipc::LongRow& r : l.rows) {
    if (r.sec != "ENV") continue;
    envRows = true;
    EXPECT_LE(r.tMs, l.env.ownVpnAtMs) << r.target;
  }
  EXPECT_TRUE(envRows);
}

// The parent's "VPN on" follows the job line at once, while the child is still taking the job in (a large
// subscription makes that take a while): the command is the newer state, and the long test starts with our VPN on.
TEST(Svc, ACommandRightAfterTheJobIsNotLost) {
  std::string profiles;
  for (int i = 0; i < 20000; ++i)
    profiles += fmt::format(R"({}{{"ID":"p{}","Name":"Сервер {}","Config":{{}}}})", i ? "," : "", i, i);
  struct Parent {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    void push(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    }
  };
  auto p = std::make_shared<Parent>();
  p->push(R"({"proto":1,"op":"run","run":{"long":true,"ownVpnOn":false,"profiles":[)" + profiles + "]}}");
  p->push(R"({"type":"vpn","on":true})");
  ReadLine in = [p](size_t) -> std::optional<std::string> {
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [&] { return !p->lines.empty(); });
    std::string line = std::move(p->lines.front());
    p->lines.pop_front();
    return line;
  };
  std::optional<SvcMsg> report;
  bool cancelSent = false;
  int code = ServeSvc(
      in,
      [&](std::string_view l) {
        auto m = json::Decode<SvcMsg>(l);
        ASSERT_TRUE(m) << l;
        if (m->type == "report") report = std::move(*m);
        if (m->type == "long" && m->longStep && m->longStep->current == "DNS: система и DNS через HTTPS" &&
            !cancelSent) {
          cancelSent = true;
          p->push(R"({"type":"cancel"})");
        }
      },
      [](std::string_view) {});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(cancelSent);
  ASSERT_TRUE(report && report->report && report->report->longReport);
  const ipc::LongEnv& env = report->report->longReport->env;
  EXPECT_TRUE(env.ownVpn || env.ownVpnAtMs > 0) << "the command was lost";
}

// Repair jobs answer with one result per action, and an undo of an id that is no fix id is refused before any path.
TEST(Svc, FixAndUndoJobs) {
  labtest::Scratch dir;
  std::string backup = json::Encode(dir.path());
  Served fix = serve({R"({"proto":1,"op":"fix","actions":["hosts.restore","nope"],"backupDir":)" + backup + "}"});
  EXPECT_EQ(fix.code, 0);
  ASSERT_EQ(fix.msgs.size(), 2u);
  EXPECT_EQ(fix.msgs[1].type, "fix");
  ASSERT_EQ(fix.msgs[1].results.size(), 2u);
  EXPECT_FALSE(fix.msgs[1].results[0].ok) << "without a report that offers it";
  EXPECT_EQ(fix.msgs[1].results[1].action, "nope");

  Served undo = serve({R"({"proto":1,"op":"undo","fixId":"..\\x-20260101T120000-ab12","backupDir":)" + backup + "}"});
  EXPECT_EQ(undo.code, 3);
  ASSERT_EQ(undo.msgs.size(), 2u);
  EXPECT_EQ(undo.msgs[1].code, "undo");
  EXPECT_EQ(undo.msgs[1].message, "неверный номер починки");
}

}  // namespace
}  // namespace doctor
