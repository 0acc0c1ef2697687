/*
 * Drives doctor.fix and doctor.undo through a running service whose diagnostics host is a scripted
 * object in the process, and checks both the replies and what reached that host. A test sets the
 * script before the service starts, gets a report id from a run, sends its requests as JSON under
 * one of the fixed callers, and then reads the recorded calls. Requests that must overlap run on a
 * second thread, and signals put the two threads in order. The console session is replaced for the
 * time of a test, so the callers' rights do not depend on who is logged in.
 */
#include "service/internal/app/diag/fixes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "service/internal/app/diag/fixture_test.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A diagnostics host in the process: its reports offer the repairs below, and its repairs answer as scripted.
class fixRunner final : public doctor::update::Runner {
 public:
  // Guards the recorded calls, which service threads write and the test reads. The script fields
  // are set before the service starts and are read without it.
  std::mutex mu;
  std::vector<std::vector<std::string>> fixCalls;
  std::vector<std::string> undone;
  std::string backupSeen;
  std::optional<base::Signal> holdRun;  // a run waits for it
  std::optional<base::Signal> holdFix;  // a repair waits for it
  // Fired on entry to Fix, before it holds or fails, so a test that waited for it knows that the
  // repair slot is taken.
  base::Signal fixEntered;
  std::optional<base::Error> fixFails;
  bool untilEnded = false;  // a repair that goes on until its context ends, and takes a moment to wind up then
  bool fixThrows = false;
  bool allFail = false;

  base::Result<ipc::Report> Run(const base::Context&, const doctor::update::Options&) override {
    if (holdRun) holdRun->Wait();
    ipc::Report r;
    auto finding = [](const std::string& action, bool risky, const std::vector<std::string>& more = {}) {
      ipc::Finding f{.id = action, .severity = "warn", .title = action};
      f.fix = ipc::FixRef{.action = action, .title = action, .risky = risky};
      for (auto& m : more) f.fixes.push_back(ipc::FixRef{.action = m, .title = m});
      return f;
    };
    // proxy.clear and time.sync are open to an ordinary console user, route.stale.remove needs an
    // administrator, and winsock.reset needs elevation though it is not marked risky. dns.flush
    // appears only in a list of further repairs. adapter.restart comes twice with different marks,
    // which have to be merged.
    r.findings = {finding("proxy.clear", false, {"dns.flush"}),
                  finding("time.sync", false),
                  finding("route.stale.remove", false),
                  finding("winsock.reset", false),
                  finding("adapter.restart", false),
                  finding("adapter.restart", true)};
    // A finding without a fix, which the collection of offers has to pass over.
    r.findings.push_back(ipc::Finding{.id = "plain", .severity = "info", .title = "plain"});
    return r;
  }

  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context& ctx, const ipc::Report&,
                                                const std::vector<std::string>& actions,
                                                const std::string& backupDir) override {
    {
      // The lock ends before the waits below, so a test can call fixCount while a repair is held.
      std::lock_guard lock(mu);
      fixCalls.push_back(actions);
      backupSeen = backupDir;
    }
    fixEntered.Fire();
    if (holdFix) holdFix->Wait();
    if (untilEnded) {
      // Returns as soon as the repair's context ends; 60 s is only the bound if it never does. The
      // sleep after it makes the wind-up long enough for the stop to log its requests step as a
      // long one.
      ctx.Done().WaitFor(60s);
      std::this_thread::sleep_for(400ms);
      return base::Fail(ctx.Err().error());
    }
    if (fixThrows) throw std::runtime_error("сломался");
    if (fixFails) return base::Fail(*fixFails);
    std::vector<ipc::FixResult> out;
    for (const auto& a : actions) {
      // With proxy.clear and time.sync the first succeeds with the id "fix-proxy.clear", and the
      // second fails with an empty id, so one call yields both kinds of result.
      bool ok = !allFail && a != "time.sync";
      out.push_back(
          ipc::FixResult{.action = a, .ok = ok, .message = ok ? "готово" : "не вышло", .fixId = ok ? "fix-" + a : ""});
    }
    return out;
  }

  base::Status Undo(const base::Context&, const std::string& fixId, const std::string&) override {
    std::lock_guard lock(mu);
    // Stands for the journal lookup by prefix alone: "fix-someone-else" is undone though no repair
    // made it, while "gone" fails.
    if (!fixId.starts_with("fix-")) return base::Fail("в журнале нет такой починки");
    undone.push_back(fixId);
    return base::Ok();
  }

  size_t fixCount() {
    std::lock_guard lock(mu);
    return fixCalls.size();
  }
};

class countingUpdater final : public DoctorUpdater {
 public:
  std::atomic<int> asked = 0;
  void Background(const base::Context&) override {}
  int64_t RetryAfter(const base::Context&) override {
    ++asked;
    // The number comes back as "build":2 in the doctorUpdate event that a test waits for.
    return 2;
  }
};

using fixture = coreFixture<fixRunner>;

constexpr std::string_view kConsoleSID = "S-1-5-21-1000";

// Callers as the control channel knows them; the console session is 1.
const peer::Info kConsoleUser{.Known = true, .PID = 10, .Session = 1, .User = std::string(kConsoleSID)};
// Shares the console session with kConsoleUser and differs in the user, so a refused undo turns on
// who made the repair.
const peer::Info kOtherUser{.Known = true, .PID = 11, .Session = 1, .User = "S-1-5-21-2000"};
const peer::Info kPlainAdmin{.Known = true, .PID = 12, .Session = 1, .User = std::string(kConsoleSID), .Admin = true};
// Neither at the console nor marked Admin: what this caller may do comes from elevation alone.
const peer::Info kElevated{.Known = true, .PID = 13, .Session = 2, .User = "S-1-5-21-3000", .Elevated = true};

class DoctorFixes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement is global to the process, so TearDown has to clear it for the tests that
    // follow.
    peer::SetConsoleSessionFunc([] { return 1u; });
  }
  void TearDown() override { peer::SetConsoleSessionFunc(nullptr); }

  // A finished report of the fixture's runner.
  static std::string finishedReport(Service& s) {
    // doctor.run gives an id while the run may still be going on, so the report is asked for as
    // well before the id is handed out.
    auto id = idOf(call(s, "doctor.run"));
    EXPECT_FALSE(call(s, "doctor.report", R"({"reportId":")" + id + R"("})").error);
    return id;
  }
  // The actions are raw JSON text, so a case can pass an empty array or one with too many entries.
  static std::string fixParams(const std::string& id, std::string_view actions) {
    return R"({"reportId":")" + id + R"(","actions":)" + std::string(actions) + "}";
  }
};

// The lines logged while it is set, as a message and its fields.
class stopLines final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    std::string line(message);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    std::lock_guard lock(mu_);
    text_ += line + "\n";
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A stop during a repair that would run for a minute: the repair ends as the stop begins, the control channel, which
// waits for its requests, closes as the stop's first step, and the whole stop keeps its 3 s limit.
TEST_F(DoctorFixes, AStopEndsARunningRepairAndKeepsItsLimit) {
  fixture f;
  f.runner->untilEnded = true;
  f.more = [](Deps& d) { d.Timing.ShutdownMax = 3s; };
  auto s = f.make();
  auto id = finishedReport(*s);
  std::optional<ipcsrv::Reply> answered;
  std::thread request([&] { answered = call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear"])")); });
  // The stop has to meet a repair that is already in the runner; an earlier stop would test
  // something else.
  ASSERT_TRUE(f.runner->fixEntered.WaitFor(10s));
  // The join holds up the stop until the request is answered. If the stop did not end the repair's
  // context, it would last the runner's full 60 s and break the 3 s limit.
  s->SetChannelClose([&] { request.join(); });  // as the server waits for its request tasks

  auto log = std::make_shared<stopLines>();
  auto previous = base::CurrentLogSink();
  base::SetLogSink(log);
  auto began = std::chrono::steady_clock::now();
  s->Close();
  auto took = std::chrono::steady_clock::now() - began;
  base::SetLogSink(previous);
  // Needed if the stop never called the channel close: destroying a thread that is still joinable
  // ends the process.
  if (request.joinable()) request.join();

  EXPECT_LT(took, 3s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->error->message, "Починка не выполнена. Попробуйте ещё раз.");
  std::string text = log->text();
  // The step must be reported as long, and yet the stop as a whole must not be reported as
  // overrunning.
  EXPECT_NE(text.find("остановка службы: шаг долгий шаг=запросы мс="), std::string::npos) << text;
  EXPECT_EQ(text.find("остановка службы затянулась"), std::string::npos) << text;
  EXPECT_NE(text.find("служба остановлена"), std::string::npos) << text;
}

TEST_F(DoctorFixes, RefusalsComeBeforeAnythingRuns) {
  fixture f;
  auto s = f.make();
  auto id = finishedReport(*s);
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"("proxy.clear")";
  many += "]";
  constexpr std::string_view kNeedsElevation =
      "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.";
  constexpr std::string_view kNeedsAdmin =
      "Это действие меняет настройки сети для всех пользователей компьютера — его может выполнить только "
      "администратор.";
  struct Case {
    std::string params;
    const peer::Info* caller;
    std::string code, message;
  };
  // The cases follow the order of the checks in Fix: the count, the form of the report id, its
  // presence, then the form, offer and rights of the actions. "r-12" has the wrong form, while
  // "r-000000000000" is well formed but unknown. Two cases put proxy.clear, which would pass
  // alone, before a refused action, to show that one refusal stops the whole request.
  std::vector<Case> cases = {
      {fixParams(id, "[]"), nullptr, "bad_params", "Не выбрано, что чинить."},
      {fixParams(id, many), nullptr, "bad_params", "Не выбрано, что чинить."},
      {fixParams("r-12", R"(["proxy.clear"])"), nullptr, "bad_params", "Неверный номер отчёта."},
      {fixParams("r-000000000000", R"(["proxy.clear"])"), nullptr, "bad_params",
       "Отчёт устарел: запустите диагностику заново."},
      {fixParams(id, R"(["Proxy.clear"])"), nullptr, "bad_params", "Неверное действие починки."},
      {fixParams(id, R"(["proxy..clear"])"), nullptr, "bad_params", "Неверное действие починки."},
      {fixParams(id, R"(["proxy.clear."])"), nullptr, "bad_params", "Неверное действие починки."},
      {fixParams(id, "[\"" + std::string(65, 'a') + "\"]"), nullptr, "bad_params", "Неверное действие починки."},
      // Outside the reduced flavour a finding's list of further repairs offers nothing.
      {fixParams(id, R"(["proxy.clear","dns.flush"])"), nullptr, "bad_params",
       "Этого действия нет в отчёте: запустите диагностику заново."},
      {fixParams(id, R"(["proxy.clear","route.stale.remove"])"), &kConsoleUser, "not_admin", std::string(kNeedsAdmin)},
      {fixParams(id, R"(["winsock.reset"])"), &kConsoleUser, "not_admin", std::string(kNeedsElevation)},
      {fixParams(id, R"(["winsock.reset"])"), &kPlainAdmin, "not_admin", std::string(kNeedsElevation)},
      // One of two findings marks it risky: that mark wins.
      {fixParams(id, R"(["adapter.restart"])"), &kPlainAdmin, "not_admin", std::string(kNeedsElevation)},
  };
  for (const auto& c : cases) {
    auto r = call(*s, "doctor.fix", c.params, base::Context::Background(), c.caller);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, c.code) << c.params;
    EXPECT_EQ(r.error->message, c.message) << c.params;
  }
  EXPECT_EQ(f.runner->fixCount(), 0u);
  // A plain administrator may apply a level-1 repair, and an elevated caller a risky one.
  EXPECT_FALSE(
      call(*s, "doctor.fix", fixParams(id, R"(["route.stale.remove"])"), base::Context::Background(), &kPlainAdmin)
          .error);
  EXPECT_FALSE(
      call(*s, "doctor.fix", fixParams(id, R"(["adapter.restart"])"), base::Context::Background(), &kElevated).error);
  s->Close();
}

TEST_F(DoctorFixes, ARepairRunsOnceEachAndItsOwnerMayUndoIt) {
  fixture f;
  auto updater = std::make_shared<countingUpdater>();
  f.updater = updater;
  auto s = f.make();
  auto id = finishedReport(*s);
  auto bg = base::Context::Background();
  auto r = call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear","time.sync","proxy.clear"])"), bg, &kConsoleUser);
  ASSERT_FALSE(r.error) << r.error->message;
  auto got = json::Decode<ipc::DoctorFixResult>(r.result.text()).value();
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].fixId, "fix-proxy.clear");
  EXPECT_FALSE(got.results[1].ok);
  {
    std::lock_guard lock(f.runner->mu);
    // The host gets a single call, with the repeated proxy.clear already dropped.
    EXPECT_EQ(f.runner->fixCalls.at(0), (std::vector<std::string>{"proxy.clear", "time.sync"}));
    EXPECT_EQ(f.runner->backupSeen, f.dir / "doctor");
  }
  EXPECT_TRUE(f.pub.waitFor(R"(doctorUpdate {"reportId":")" + id + R"(","build":2})"));

  auto undo = [&](std::string_view fixId, const peer::Info* caller) {
    return call(*s, "doctor.undo", R"({"fixId":")" + std::string(fixId) + R"("})", bg, caller);
  };
  // Level alone does not decide here: the console user, with the same rights, succeeds with this
  // id below.
  EXPECT_EQ(undo("fix-proxy.clear", &kOtherUser).error->code, "not_admin");
  EXPECT_EQ(undo("fix proxy", nullptr).error->message, "Неверный номер починки.");
  auto own = undo("fix-proxy.clear", &kConsoleUser);
  ASSERT_FALSE(own.error) << own.error->message;
  EXPECT_EQ(own.result.text(), R"({"ok":true})");
  // An undo forgets nothing: the owner may ask again.
  EXPECT_FALSE(undo("fix-proxy.clear", &kConsoleUser).error);
  // An elevated caller may undo any fix id; one that the journal lacks fails in the doctor.
  EXPECT_FALSE(undo("fix-someone-else", &kElevated).error);
  // The id has a valid form and the caller is elevated, so the request gets as far as the host.
  // The host's own error text must not reach the reply.
  auto missing = undo("gone", &kElevated);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, "internal");
  EXPECT_EQ(missing.error->message, "Не удалось вернуть как было. Попробуйте ещё раз или напишите в поддержку.");
  s->Close();  // waits for the background tasks
  // The run and the repair that worked asked for a newer doctor build; the undos did not.
  EXPECT_EQ(updater->asked.load(), 2);

  // The memory of who repaired what does not outlive the service.
  auto again = f.make();
  // The new service starts with an empty book, so the former owner is an unknown caller for this
  // id and is told to elevate.
  auto after = call(*again, "doctor.undo", R"({"fixId":"fix-proxy.clear"})", bg, &kConsoleUser);
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->message,
            "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.");
  again->Close();
}

TEST_F(DoctorFixes, ANonElevatedOwnerUndoesOnlyAtTheActionsLevel) {
  fixture f;
  auto s = f.make();
  auto id = finishedReport(*s);
  auto bg = base::Context::Background();
  ASSERT_FALSE(call(*s, "doctor.fix", fixParams(id, R"(["route.stale.remove"])"), bg, &kPlainAdmin).error);
  // The same user at the console without the Administrators group no longer has level 1.
  const peer::Info sameUserPlain{.Known = true, .PID = 14, .Session = 1, .User = std::string(kConsoleSID)};
  // Being the one who made the repair is not enough: the level is checked again at the undo, with
  // the rights the caller has now. The user matches the repair's owner, but without Admin the
  // caller falls short of level 1.
  EXPECT_EQ(call(*s, "doctor.undo", R"({"fixId":"fix-route.stale.remove"})", bg, &sameUserPlain).error->code,
            "not_admin");
  EXPECT_FALSE(call(*s, "doctor.undo", R"({"fixId":"fix-route.stale.remove"})", bg, &kPlainAdmin).error);
  s->Close();
}

TEST_F(DoctorFixes, OneRepairAtATime) {
  fixture f;
  f.runner->holdFix.emplace();
  auto s = f.make();
  auto id = finishedReport(*s);
  std::optional<ipcsrv::Reply> first;
  std::thread t([&] { first = call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear"])")); });
  ASSERT_TRUE(f.runner->fixEntered.WaitFor(10s));
  // A valid request, so it passes the checks and waits for the slot; the refusal comes only after
  // the 2 s wait. The undo below shares the slot and waits likewise.
  auto second = call(*s, "doctor.fix", fixParams(id, R"(["time.sync"])"));
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->code, "internal");
  EXPECT_EQ(second.error->message, "Уже идёт починка — дождитесь, пока она закончится.");
  EXPECT_EQ(call(*s, "doctor.undo", R"({"fixId":"fix-proxy.clear"})").error->message,
            "Уже идёт починка — дождитесь, пока она закончится.");
  f.runner->holdFix->Fire();
  t.join();
  ASSERT_TRUE(first && !first->error);
  // The slot is free again.
  EXPECT_FALSE(call(*s, "doctor.undo", R"({"fixId":"fix-proxy.clear"})").error);
  s->Close();
}

TEST_F(DoctorFixes, AFixWaitsForItsRunningReport) {
  fixture f;
  f.runner->holdRun.emplace();
  auto s = f.make();
  auto id = idOf(call(*s, "doctor.run"));
  std::optional<ipcsrv::Reply> r;
  std::thread t([&] { r = call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear"])")); });
  EXPECT_EQ(f.runner->fixCount(), 0u);
  // Until now the run could not deliver a report, so the request had no offers to check its action
  // against. Its success shows that it waited and did not refuse the unfinished report.
  f.runner->holdRun->Fire();
  t.join();
  ASSERT_FALSE(r->error) << r->error->message;
  EXPECT_EQ(f.runner->fixCount(), 1u);
  s->Close();
}

TEST_F(DoctorFixes, TheRunnersFailures) {
  struct Case {
    std::string name;
    std::function<void(fixRunner&)> script;
    bool answered;
  };
  std::vector<Case> cases = {
      {"error", [](fixRunner& r) { r.fixFails = base::Error("hello_timeout"); }, false},
      {"throw", [](fixRunner& r) { r.fixThrows = true; }, false},
      // Per-action failures are results, not an error of the method; none worked, so no update check.
      {"none worked", [](fixRunner& r) { r.allFail = true; }, true},
  };
  for (const auto& c : cases) {
    fixture f;
    auto updater = std::make_shared<countingUpdater>();
    f.updater = updater;
    c.script(*f.runner);
    auto s = f.make();
    auto id = finishedReport(*s);
    // The count below must be taken after this check: if it came later, it would look like one
    // that the repair had asked for.
    EXPECT_TRUE(f.pub.waitFor(R"(doctorUpdate)"));  // the run's own check
    int afterRun = updater->asked.load();
    auto r = call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear","time.sync"])"));
    if (c.answered) {
      ASSERT_FALSE(r.error) << c.name;
      EXPECT_EQ(json::Decode<ipc::DoctorFixResult>(r.result.text())->results.size(), 2u);
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->code, "internal");
      EXPECT_EQ(r.error->message, "Починка не выполнена. Попробуйте ещё раз.");
    }
    s->Close();  // waits for the background tasks
    // No case has a result with ok set, so the repair must not add a check to the run's own.
    EXPECT_EQ(updater->asked.load(), afterRun) << c.name;
  }
}

TEST_F(DoctorFixes, AReportOlderThanHalfAnHourIsOutdated) {
  base::ManualClock clock;
  fixture f;
  f.clock = &clock;
  auto s = f.make();
  auto id = finishedReport(*s);
  // One minute past the 30 minutes that a repair allows. Only the wall clock moves, so the test
  // need not wait.
  clock.SetWall(clock.WallNow() + 31min);
  EXPECT_EQ(call(*s, "doctor.fix", fixParams(id, R"(["proxy.clear"])")).error->message,
            "Отчёт устарел: запустите диагностику заново.");
  // The report itself is still served.
  EXPECT_FALSE(call(*s, "doctor.report", R"({"reportId":")" + id + R"("})").error);
  s->Close();
}

TEST_F(DoctorFixes, WithoutAHostBothAreInternal) {
  labtest::Scratch dir;
  auto s = bareService(dir.path());
  // The report id is unknown to this service, yet the answer is internal and not bad_params: the
  // missing host is noticed before the parameters are looked at.
  EXPECT_EQ(call(*s, "doctor.fix", R"({"reportId":"r-000000000000","actions":["proxy.clear"]})").error->code,
            "internal");
  EXPECT_EQ(call(*s, "doctor.undo", R"({"fixId":"x"})").error->code, "internal");
}

}  // namespace
}  // namespace app
