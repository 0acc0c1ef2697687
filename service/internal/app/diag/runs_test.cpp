/*
 * Drives diagnosis runs through the service's own method calls, with a fake runner whose pause,
 * error or throw the test decides. A test sets the fixture, builds the service with make(), starts
 * a run with doctor.run, takes the id from its answer and reads the outcome through doctor.report
 * or the published progress. doctor.run answers while the runner is still held, so the run goes on
 * beside the test. Firing go beforehand lets a run finish without a pause, and leaving it unfired
 * keeps the run open for checks of overlap and cancelling. The last tests start no held run: they
 * check the doctor's permit, its download paths and a service with no host.
 */
#include "service/internal/app/diag/runs.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "service/internal/app/diag/fixture_test.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A diagnostics host in the process: reports progress, waits until it is let go, and answers as told.
class heldRunner final : public doctor::update::Runner {
 public:
  // Stays fired once fired, so a test may fire it before the run starts and the wait in Run ends
  // at once.
  base::Signal go;
  // Looked at after throwAnything, so a throw wins if both are set.
  std::optional<base::Error> fail;
  bool throwAnything = false;  // throws what is no std::exception
  std::mutex mu;
  // Written by the run and read by the test, so both sides hold mu; empty until Run has been
  // called.
  std::optional<doctor::update::Options> seen;

  base::Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                                const std::vector<std::string>&, const std::string&) override {
    return base::Fail("нет");
  }
  base::Result<ipc::Report> Run(const base::Context& ctx, const doctor::update::Options& o) override {
    {
      // The lock ends with this block, before the wait, so a test can read seen while the run is
      // held.
      std::lock_guard lock(mu);
      seen = o;
    }
    // Reported before the wait: a test that has seen this step knows the run is inside the runner
    // and held there.
    if (o.Progress) o.Progress("Адаптеры и маршруты", 1, 4);
    // Without the Done branch a cancelled run would stay here until go fired. Cancelling is no
    // error in this runner: it falls through to the normal report.
    base::Select(base::On(go, [] {}), base::On(ctx.Done(), [] {}));
    // An int does not derive from std::exception, so a handler for that type alone would miss it.
    if (throwAnything) throw 7;
    if (fail) return base::Fail(*fail);
    // This id is not the one doctor.run gives out, which lets a test see that the service puts its
    // own in its place.
    return ipc::Report{.id = "r-doctorsown01", .createdAt = 7, .summary = "Всё в порядке"};
  }
  base::Status Undo(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
};

using serviceFixture = coreFixture<heldRunner>;

// Whatever the host throws, the run ends: its report is an error and the progress says so, nobody waits on.
TEST(DoctorRuns, ARunThatThrowsAnythingStillEnds) {
  serviceFixture f;
  f.runner->throwAnything = true;
  auto s = f.make();
  std::string id = idOf(call(*s, "doctor.run", "{}"));
  ASSERT_TRUE(isReportId(id));
  f.runner->go.Fire();
  // The ten seconds bound the wait, so a run that never ends cannot hang the test.
  auto report =
      call(*s, "doctor.report", R"({"reportId":")" + id + R"("})", base::Context::Background().WithTimeout(10s));
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->code, "internal") << report.error->message;
  EXPECT_TRUE(f.pub.waitFor(R"("step":"error")"));
  s->Close();
}

TEST(DoctorRuns, ARunReportsProgressAndItsReportOutlivesARestart) {
  serviceFixture f;
  std::string id;
  {
    auto s = f.make();
    auto started = call(*s, "doctor.run", R"({"deep":true})");
    ASSERT_FALSE(started.error);
    id = idOf(started);
    ASSERT_TRUE(isReportId(id)) << started.result.text();
    // From here the run is surely held by go, so the calls below meet a diagnosis that has not
    // finished.
    ASSERT_TRUE(f.pub.waitFor(R"("step":"Адаптеры и маршруты","done":1,"total":4)"));
    // One run at a time: a second request gets the running one.
    EXPECT_EQ(idOf(call(*s, "doctor.run", R"({"long":true})")), id);
    // A caller that leaves before the end is told the report is not ready; the run goes on.
    auto gone = base::Context::Background().WithCancel();
    // Cancelled before the call, so doctor.report has no reason to wait for the held run.
    gone.Cancel();
    EXPECT_EQ(call(*s, "doctor.report", R"({"reportId":")" + id + R"("})", gone).error->message,
              "Отчёт ещё готовится.");
    f.runner->go.Fire();
    auto report = call(*s, "doctor.report", R"({"reportId":")" + id + R"("})");
    ASSERT_FALSE(report.error) << report.error->message;
    auto r = json::Decode<ipc::Report>(report.result.text()).value();
    // The id is the run's, not the runner's "r-doctorsown01"; createdAt passes through, and os is
    // filled in though the runner left it unset.
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.createdAt, 7);
    EXPECT_EQ(r.os, "windows");
    // The runner itself reported only 1 of 4; the closing step brings the count up to the total.
    EXPECT_TRUE(f.pub.waitFor(R"("step":"done","done":4,"total":4)"));
    std::lock_guard lock(f.runner->mu);
    EXPECT_TRUE(f.runner->seen->Deep);
    EXPECT_TRUE(f.runner->seen->OwnClient);
    EXPECT_EQ(f.runner->seen->XrayAssets, f.dir.path());
    s->Close();
  }
  // The first service is closed and gone by now, so the report can only come from what it left
  // behind in the fixture.
  auto again = f.make();
  auto report = call(*again, "doctor.report", R"({"reportId":")" + id + R"("})");
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(json::Decode<ipc::Report>(report.result.text())->summary, "Всё в порядке");
  EXPECT_EQ(call(*again, "doctor.current").result.text(), "{}");
  // Both ids have twelve characters after "r-". The z makes this one malformed, while the all-zero
  // one below is well formed but unknown, hence the two messages.
  EXPECT_EQ(call(*again, "doctor.report", R"({"reportId":"r-00000000000z"})").error->message, "Неверный номер отчёта.");
  EXPECT_EQ(call(*again, "doctor.report", R"({"reportId":"r-000000000000"})").error->message,
            "Отчёт не найден: запустите диагностику заново.");
  again->Close();
}

TEST(DoctorRuns, TheRunnersErrorsBecomeTheirMessages) {
  struct Case {
    base::Error err;
    std::string message;
  };
  // The first two errors have messages naming a cause and a remedy. The third gets the general
  // message, and its own text "hello_timeout" does not show.
  std::vector<Case> cases = {
      {doctor::update::ErrMissing(),
       "Не найден файл проверки: возможно, его удалил антивирус. Переустановите Orvanta VPN."},
      {doctor::update::ErrBlocked(),
       "Запуск проверки запретил антивирус или политика Windows. Добавьте папку Orvanta VPN в исключения "
       "антивируса и запустите проверку снова."},
      {base::Error("hello_timeout"), "Диагностика не завершилась. Попробуйте ещё раз."},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so the "error" step awaited below cannot be one left over from
    // the case before.
    serviceFixture f;
    f.runner->fail = c.err;
    f.runner->go.Fire();
    auto s = f.make();
    auto id = idOf(call(*s, "doctor.run"));
    auto report = call(*s, "doctor.report", R"({"reportId":")" + id + R"("})");
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->code, "internal");
    EXPECT_EQ(report.error->message, c.message);
    EXPECT_TRUE(f.pub.waitFor(R"("step":"error")"));
    s->Close();
  }
}

TEST(DoctorRuns, ALongTestCanBeCancelledAndIsFoundByCurrent) {
  serviceFixture f;
  auto s = f.make();
  // go is never fired in this test: only doctor.cancel ends the run.
  auto id = idOf(call(*s, "doctor.run", R"({"long":true,"vpnOff":true})"));
  ASSERT_TRUE(f.pub.waitFor("Адаптеры"));
  EXPECT_TRUE(s->diagnostics().LongNow());
  auto cur = json::Decode<ipc::DoctorCurrentResult>(call(*s, "doctor.current").result.text()).value();
  EXPECT_EQ(cur.reportId, id);
  EXPECT_TRUE(cur.running);
  EXPECT_TRUE(cur.vpnOff);
  // A well-formed id of no running diagnosis cancels nothing, and the answer is ok:false, not an
  // error.
  EXPECT_EQ(call(*s, "doctor.cancel", R"({"reportId":"r-000000000000"})").result.text(), R"({"ok":false})");
  EXPECT_EQ(call(*s, "doctor.cancel", R"({"reportId":")" + id + R"("})").result.text(), R"({"ok":true})");
  // Waits for the cancelled run to end, so that running is settled before it is read; the answer
  // itself does not matter.
  call(*s, "doctor.report", R"({"reportId":")" + id + R"("})");
  cur = json::Decode<ipc::DoctorCurrentResult>(call(*s, "doctor.current").result.text()).value();
  EXPECT_FALSE(cur.running);
  // Fetching the report through doctor.report does not mark it as seen.
  EXPECT_TRUE(cur.unseen);
  s->Close();
}

TEST(DoctorRuns, AnEarlierCrashJoinsTheReportMasked) {
  serviceFixture f;
  f.crash = CrashNote{"fatal error: Exception 0xc0000005 in C:\\Users\\vasya\\x.dll", {}};
  for (int i = 0; i < 30; ++i) f.crash->tail.push_back("frame " + std::to_string(i));
  f.runner->go.Fire();
  auto s = f.make();
  auto id = idOf(call(*s, "doctor.run"));
  auto r =
      json::Decode<ipc::Report>(call(*s, "doctor.report", R"({"reportId":")" + id + R"("})").result.text()).value();
  // The fake runner returns no checks or findings, so the single one of each comes from the crash
  // note.
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].id, "service.crash");
  EXPECT_EQ(r.checks[0].ok, false);
  EXPECT_EQ(r.checks[0].detail.find("vasya"), std::string::npos) << r.checks[0].detail;
  // Of the 30 lines, "frame 23" is in and "frame 24" is out: the detail stops after the first 24,
  // counted from 0.
  EXPECT_NE(r.checks[0].detail.find("frame 23"), std::string::npos);
  EXPECT_EQ(r.checks[0].detail.find("frame 24"), std::string::npos);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].title, "Служба Orvanta VPN недавно падала");
  s->Close();
}

TEST(DoctorRuns, TheFiltersLetTheDoctorThroughUntilItsLastChildEnds) {
  serviceFixture f;
  auto s = f.make();
  auto app = [&] { return s->WithLock([&](const StateLock& lock) { return s->sessions().DoctorAppLocked(lock); }); };
  // A repair's child overlaps a run's: the first to end must not take the permit from the other.
  s->diagnostics().SetDoctorApp("C:\\Orvanta\\kvelo-doctor.exe");
  s->diagnostics().SetDoctorApp("C:\\Orvanta\\kvelo-doctor.exe");
  // Two children were announced, so this end leaves one and the path stays; the second end clears
  // it.
  s->diagnostics().SetDoctorApp("");
  EXPECT_EQ(app(), "C:\\Orvanta\\kvelo-doctor.exe");
  s->diagnostics().SetDoctorApp("");
  EXPECT_EQ(app(), "");
  s->Close();
}

TEST(DoctorRuns, WithoutASessionDownloadsGoOnlyPastTheTunnel) {
  serviceFixture f;
  auto s = f.make();
  EXPECT_TRUE(s->diagnostics().DoctorPaths().empty());
  s->Close();
  labtest::Scratch other;
  // Starts as true, so the false expected at the end proves that the dial was called, and with
  // bind off.
  bool bound = true;
  auto withDirect = bareService(other.path(), [&](Deps& d) {
    d.DirectDial = [&](const base::Context&, std::string_view, bool bind) -> base::Result<base::StreamPtr> {
      bound = bind;
      return base::Fail("нет сети");
    };
  });
  auto paths = withDirect->diagnostics().DoctorPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Name, "direct");
  // The dial is made to fail; what counts is the bind value it was handed.
  EXPECT_FALSE(paths[0].Dial(base::Context::Background(), "tcp", "mirror1.orvanta.test:443"));
  EXPECT_FALSE(bound);
  withDirect->Close();
}

TEST(DoctorRuns, WithoutAHostARunIsAnInternalError) {
  labtest::Scratch dir;
  auto s = bareService(dir.path());
  EXPECT_EQ(call(*s, "doctor.run").error->code, "internal");
}

}  // namespace
}  // namespace app
