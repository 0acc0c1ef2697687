#include "doctor/update/child.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace doctor::update {
namespace {

using namespace std::chrono_literals;

std::string fakeDoctor() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "orv-fake-doctor.exe" : "orv-fake-doctor");
}

// A child run of the scripted doctor with short timers.
struct proc scripted(const std::string& script, procTiming t = {}) {
  // Zero means "not set", so a test names just the timers it cares about: {.hello = 300ms} keeps
  // its 300 ms and gets 10 s for cancelWait. A test therefore cannot ask for a real zero in these
  // four fields. The silence and limit fields pass through as given.
  if (t.hello == Duration::zero()) t.hello = 10s;
  if (t.cancelWait == Duration::zero()) t.cancelWait = 10s;
  if (t.exitWait == Duration::zero()) t.exitWait = 1s;
  if (t.stderrMax == 0) t.stderrMax = 60;
  auto path = fakeDoctor();
  return {.path = path, .dir = files::DirName(path), .extraEnv = {"FAKE_DOCTOR=" + script}, .t = t};
}

// Keeps the warnings and their first field.
class Warnings : public base::LogSink {
 public:
  // The message arrives as a view, so it is copied before the call returns. The level is not
  // looked at: lines below a warning are kept too, and tests have to filter by message.
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    std::lock_guard lock(mu_);
    lines_.push_back({std::string(message), fields.empty() ? "" : fields[0].value});
  }
  // Returns a copy made under the lock, so a test can walk it while another thread still writes.
  std::vector<std::pair<std::string, std::string>> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Swaps the log sink for the length of a test. The old sink is read by a member initializer, which
// runs before the constructor body installs the new one. The destructor puts it back even when an
// ASSERT leaves the test early.
struct sinkGuard {
  std::shared_ptr<Warnings> w = std::make_shared<Warnings>();
  std::shared_ptr<base::LogSink> old = base::CurrentLogSink();
  sinkGuard() { base::SetLogSink(w); }
  ~sinkGuard() { base::SetLogSink(old); }
};

TEST(Child, FailuresCarryTheirReasonAndWhetherTheJobWasSent) {
  // One row is one child run. A wantBuild of zero is what rows use that have no interest in the
  // build, and an empty t takes the timers of scripted().
  struct Case {
    std::string name, script;
    std::string reason;
    bool jobSent;
    int64_t wantBuild = 0;
    procTiming t{};
  };
  std::string atLimit = "big " + std::to_string(kLineMax), overLimit = "big " + std::to_string(kLineMax + 1);
  // Rows differ in how far the exchange got: the same "exit 0" is "crashed" with jobSent false
  // before the hello and true after the job. In the build row the child greets with build 7 while
  // 8 is wanted, which gives "wrong_version". The line over the limit has a good report behind it,
  // and the run must fail all the same; a line of exactly kLineMax is accepted in the next test.
  std::vector<Case> cases = {
      {"silent child", "sleep", "hello_timeout", false, 0, {.hello = 300ms}},
      {"other protocol", "hello 2 1|sleep", "wrong_version", false},
      {"other build than wanted", "hello 1 7|sleep", "wrong_version", false, 8},
      {"progress before hello", R"(say {"type":"progress","step":"a"}|sleep)", "bad_output", false},
      {"second hello", "hello|job|hello|sleep", "bad_output", true},
      {"not JSON", "hello|job|say {oops|sleep", "bad_output", true},
      {"empty line", "hello|job|say |sleep", "bad_output", true},
      {"long without body", R"(hello|job|say {"type":"long"}|sleep)", "bad_output", true},
      {"line over the limit", "hello|job|" + overLimit + "|report", "bad_output", true},
      {"output ends before hello", "exit 0", "crashed", false},
      {"output ends after job", "hello|job|exit 0", "crashed", true},
      {"summary only spaces", "hello|job|report   ", "bad_output", true},
      {"finding without title",
       R"(hello|job|say {"type":"report","report":{"id":"r","createdAt":1,"os":"windows","findings":[{"id":"f","severity":"warn","title":""}],"checks":[],"summary":"s"}})",
       "bad_output", true},
      {"silent after job", "hello|job|sleep", "hung", true, 0, {.silence = 300ms}},
      {"over the total", R"(hello|job|say {"type":"note"}|sleep)", "hung", true, 0, {.limit = 500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = scripted(c.script, c.t);
    p.wantBuild = c.wantBuild;
    auto [report, failed] = doRun(base::Context::Background(), p, {});
    // Has to be an ASSERT, since the lines below dereference the failure. It ends the whole table
    // at the first row that unexpectedly succeeds, while the EXPECTs let the later rows run.
    ASSERT_TRUE(failed);
    EXPECT_FALSE(report);
    EXPECT_EQ(failed->Reason, c.reason);
    EXPECT_EQ(failed->JobSent, c.jobSent);
  }
}

// The first step is the job as the child received it, which is how the test sees the options in
// their JSON form. The second is the child's own "dns" progress. The line of exactly kLineMax
// bytes adds no step and does not break the run. The report's summary carries a user folder, and
// the user name must be gone from it.
TEST(Child, RunSendsTheJobReportsProgressAndReturnsAMaskedReport) {
  std::vector<std::string> steps;
  Options o;
  o.Deep = true;
  o.TunnelSocks = "127.0.0.1:10808";
  o.TunnelServers = {{.Name = "NL", .Host = "nl.example", .Port = 443}};
  o.Progress = [&](const std::string& step, int, int) { steps.push_back(step); };
  std::string atLimit = "big " + std::to_string(kLineMax);
  auto p = scripted(R"(hello 1 7|job|say {"type":"progress","step":"dns","done":1,"total":3}|)" + atLimit +
                    "|report from C:\\Users\\vasya\\x");
  auto [report, failed] = doRun(base::Context::Background(), p, o);
  ASSERT_FALSE(failed) << failed->Reason;
  // Guards the indexing below: a missing step ends the test instead of reading past the vector.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].find(R"("op":"run")"), std::string::npos) << steps[0];
  EXPECT_NE(steps[0].find(R"("deep":true)"), std::string::npos) << steps[0];
  EXPECT_NE(steps[0].find(R"("tunnelServers":[{"Name":"NL","Host":"nl.example","Port":443}])"), std::string::npos)
      << steps[0];
  EXPECT_EQ(steps[1], "dns");
  EXPECT_EQ(report->summary.find("vasya"), std::string::npos) << report->summary;
}

// The script travels in the environment, which Windows passes through its code page: Latin text only.
TEST(Child, TheChildsErrorIsAMaskedNoReport) {
  // A raw string keeps both backslashes, and the JSON reader turns each pair into one, so the
  // message holds an ordinary Windows path by the time it is masked.
  auto p = scripted(R"(hello|job|say {"type":"error","code":"run","message":"failed at C:\\Users\\vasya\\a"})");
  auto [report, failed] = doRun(base::Context::Background(), p, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "no_report");
  EXPECT_TRUE(failed->JobSent);
  EXPECT_NE(failed->Message.find("failed at"), std::string::npos);
  EXPECT_EQ(failed->Message.find("vasya"), std::string::npos) << failed->Message;

  // The same script through the public class: the caller gets the failure's masked message
  // unchanged. The environment and timers have to be copied over, or the child would not know its
  // script.
  Process installed;
  installed.Path = p.path;
  installed.extraEnv = p.extraEnv;
  installed.t = p.t;
  auto got = installed.Run(base::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), failed->Message);
}

// Two outcomes of a cancel after the job. A child that answers the cancel with a report has that
// report accepted as a success. One that sleeps on is given cancelWait, here 300 ms, and the run
// then fails as "canceled".
TEST(Child, CancelAfterTheJobAsksTheChildAndStillTakesItsReport) {
  auto ctx = base::Context::Background().WithCancel();
  std::vector<std::string> steps;
  Options o;
  o.Progress = [&](const std::string& step, int, int) {
    steps.push_back(step);
    // The first step comes with the job, so the cancel falls after the job was sent. The second
    // step cancels again, which changes nothing.
    ctx.Cancel();
  };
  auto [report, failed] = doRun(ctx, scripted("hello|job|cmd|report"), o);
  ASSERT_FALSE(failed) << failed->Reason;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1], R"({"type":"cancel"})");

  auto quiet = base::Context::Background().WithCancel();
  Options o2;
  o2.Progress = [&](const std::string&, int, int) { quiet.Cancel(); };
  auto [none, canceled] = doRun(quiet, scripted("hello|job|sleep", {.cancelWait = 300ms}), o2);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->Reason, "canceled");
  // For a cancelled run the caller sees the context's own error rather than a text of the
  // exchange.
  EXPECT_EQ(canceled->asError(quiet).Message(), quiet.Err().error().Message());
}

// Both ends give "canceled", and JobSent tells them apart: a context that ended beforehand stops
// the run before the job goes out, the signal fires after it. The time taken is not measured here.
TEST(Child, AnEndedContextOrTheKillSignalEndsTheRunAtOnce) {
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  auto [r1, f1] = doRun(ended, scripted("hello|job|report"), {});
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->Reason, "canceled");
  EXPECT_FALSE(f1->JobSent);

  Options o;
  // KillNow is empty until it is emplaced. The callback reaches it through o by reference, so o
  // has to outlive the run.
  o.KillNow.emplace();
  o.Progress = [&](const std::string&, int, int) { o.KillNow->Fire(); };
  auto [r2, f2] = doRun(base::Context::Background(), scripted("hello|job|sleep"), o);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->Reason, "canceled");
  EXPECT_TRUE(f2->JobSent);
}

TEST(Child, AChangedVPNStateIsSentAtTheNextPollAfterTheJob) {
  std::atomic<bool> on = false;
  std::vector<std::string> steps;
  Options o;
  o.OwnVPNOn = [&] { return on.load(); };
  o.Progress = [&](const std::string& step, int, int) {
    steps.push_back(step);
    on = !on;  // on after the job, and back off after the first command
  };
  auto [report, failed] = doRun(base::Context::Background(), scripted("hello|job|cmd|cmd|report"), o);
  ASSERT_FALSE(failed) << failed->Reason;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], R"({"type":"vpn","on":true})");
  // The off state is written by leaving "on" out, so a reader must take a missing field as false.
  EXPECT_EQ(steps[2], R"({"type":"vpn"})");
}

// Our VPN came on after the job took its state, while the child started: the child is told at the first poll.
TEST(Child, AVPNTurnedOnWhileTheChildStartsIsSent) {
  std::atomic<int> asked = 0;
  std::vector<std::string> steps;
  Options o;
  // The first question, asked for the job, gets false and every later one true. The change thus
  // falls between the job and the first poll, with no step from the child needed to cause it.
  o.OwnVPNOn = [&] { return asked++ > 0; };
  o.Progress = [&](const std::string& step, int, int) { steps.push_back(step); };
  auto [report, failed] = doRun(base::Context::Background(), scripted("hello|job|cmd|report"), o);
  ASSERT_FALSE(failed) << failed->Reason;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1], R"({"type":"vpn","on":true})");
}

// A child that reads nothing of its input, sent a job larger than the pipe holds while our VPN keeps changing: the
// lines for it back up, and the loop goes on polling, timing and watching the cancel, rather than waiting for the
// child to read.
TEST(Child, AChildThatReadsNoInputNeverHoldsTheLoop) {
  std::atomic<int> asked = 0;
  auto ctx = base::Context::Background().WithCancel();
  Options o;
  // 4 << 20 is 4,194,304 bytes for a single domain, which makes the job line long enough to back
  // up behind a child that does not read.
  o.OwnDomains = {std::string(4 << 20, 'a')};
  // Every poll sees another state: each is a line more for the child, more than the writer's queue holds.
  o.OwnVPNOn = [&] {
    // The answers alternate true, false, true, and the cancel comes on the 15th call, when 14 have
    // been counted. Getting that far already shows that the loop kept polling with its output
    // stuck.
    if (asked.load() >= 14) ctx.Cancel();
    return asked++ % 2 == 0;
  };
  auto [report, failed] = doRun(ctx, scripted("hello|sleep", {.cancelWait = 1s}), o);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "canceled");
  // JobSent is true although this child read nothing, so it does not prove that the child took the
  // job, only that the host must reckon with it.
  EXPECT_TRUE(failed->JobSent);
  EXPECT_GE(asked.load(), 14);
}

// doFix returns results and a failure as a pair, doUndo just an optional failure, where empty
// means success.
TEST(Child, FixAndUndoReturnTheFinalMessage) {
  auto [results, failed] =
      doFix(base::Context::Background(), ipc::Report{.summary = "s"}, {"dns.flush"}, "C:\\b",
            scripted(R"(hello|job|say {"type":"fix","results":[{"action":"dns.flush","ok":true,"fixId":"x1"}]})"));
  ASSERT_FALSE(failed) << failed->Reason;
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].fixId, "x1");

  EXPECT_FALSE(
      doUndo(base::Context::Background(), "x1", "C:\\b", scripted(R"(hello|job|say {"type":"undo","ok":true})")));
  // A final message of the other kind does not end the exchange: the "fix" answer to an undo is
  // passed over, and the child's exit without an "undo" message is what fails the run, as
  // "crashed".
  auto wrong = doUndo(base::Context::Background(), "x1", "C:\\b", scripted(R"(hello|job|say {"type":"fix"}|exit 0)"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Reason, "crashed");
}

// A repair or an undo told to stop (the service's stop, the repair's own limit) by a child that does not end is ended
// within the short wait of repairs, not the long one of a diagnosis, so that the service's stop keeps its limit.
TEST(Child, ARepairThatDoesNotStopIsEndedWithinTheRepairsWait) {
  procTiming installed = defaultTiming();
  // Holds up the premise of the test. If the ordinary wait were no longer than the one for
  // repairs, the time check below would pass without showing that repairs use their own.
  ASSERT_GT(installed.cancelWait, kRepairCancelWait);
  installed.hello = 10s;
  for (const char* op : {"fix", "undo"}) {
    // A fresh folder for each operation, so the marker file left by "fix" cannot release the stop
    // for "undo" too early.
    labtest::Scratch dir("orv-child-");
    const std::string got = dir / "job";
    auto ctx = base::Context::Background().WithCancel();
    std::optional<failure> failed;
    // The stop comes once the child has the job.
    std::thread stopper([&] {
      // The thread has its own 30 s limit. If the child never creates the file, the cancel is sent
      // anyway and the join below still returns.
      auto wait = base::Context::Background().WithTimeout(30s);
      while (!files::Exists(got) && wait.Sleep(5ms)) {
      }
      ctx.Cancel();
    });
    auto p = scripted("hello|job|touch " + got + "|sleep", installed);
    // The clock starts before the child does, so the measured time includes its start and the wait
    // for the marker file. The 5 s of slack below are there for that.
    auto began = std::chrono::steady_clock::now();
    if (std::string_view(op) == "fix") {
      failed = doFix(ctx, ipc::Report{.summary = "s"}, {"dns.flush"}, "C:\\b", p).second;
    } else {
      failed = doUndo(ctx, "x1", "C:\\b", p);
    }
    auto took = std::chrono::steady_clock::now() - began;
    // Joined before any ASSERT: leaving the scope with a joinable thread would end the whole test
    // program.
    stopper.join();
    ASSERT_TRUE(failed) << op;
    EXPECT_EQ(failed->Reason, "canceled") << op;
    EXPECT_TRUE(failed->JobSent) << op;
    EXPECT_LT(took, kRepairCancelWait + 5s) << op;
  }
}

// The error output comes before the hello. If the host stopped reading after the 60 lines that
// scripted() allows, a full pipe could hold the child there and no report would come. So the count
// checks the limit, and the successful run checks that the rest is still drained.
TEST(Child, TheErrorOutputLogsItsFirstLinesAndNeverBlocksTheChild) {
  sinkGuard sink;
  auto [report, failed] = doRun(base::Context::Background(), scripted("err 5000|hello|job|report"), {});
  ASSERT_FALSE(failed) << failed->Reason;
  int lines = 0;
  for (const auto& [message, field] : sink.w->lines())
    if (message == "вывод «Zuzeroа»") ++lines;
  EXPECT_EQ(lines, 60);
}

TEST(Child, NoGrandchildOutlivesTheExchange) {
  std::string pid;
  Options o;
  // Each step overwrites the last, so what remains is the step of "spawn", the process id of the
  // grandchild, and not the job step before it.
  o.Progress = [&](const std::string& step, int, int) { pid = step; };
  auto [report, failed] = doRun(base::Context::Background(), scripted("hello|job|spawn|sleep", {.silence = 500ms}), o);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "hung");
  ASSERT_FALSE(pid.empty());
  auto gone = base::Context::Background().WithTimeout(10s);
  // The leading :: is needed because a type named proc in this namespace hides the process
  // library's namespace.
  EXPECT_TRUE(::proc::WaitExit(gone, static_cast<uint32_t>(std::stoul(pid))));
}

TEST(Child, StartProblemsAreReportedBeforeAnyChildRuns) {
  auto p = scripted("hello|job|report");
  p.prepare = [] { return base::Result<files::File>(base::Fail("подпись не сошлась")); };
  std::vector<std::string> children;
  // The hook is called with the path and then with an empty string, even though preparation failed
  // and no child started. Code that tracks the running child through it can rely on the closing
  // call.
  p.onChild = [&](const std::string& path) { children.push_back(path); };
  auto [r1, f1] = doRun(base::Context::Background(), p, {});
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->Reason, "verify_failed");
  EXPECT_EQ(children, (std::vector<std::string>{p.path, ""}));

  Process missing;
  missing.Path = files::Join(files::DirName(p.path), "no-such-doctor.exe");
  auto got = missing.Run(base::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kMissing));
  Process folder;
  // A path that exists is not enough for installed(): a folder is refused.
  folder.Path = files::DirName(p.path);
  EXPECT_FALSE(folder.installed());
}

TEST(Child, AwakeTimeCountsASleepOrAClockJumpAsOneTick) {
  base::TimePoint at{};
  // The clock reads the variable at through the lambda, so the test moves time by hand. A step
  // within the period counts as it is, 900 ms; an hour forward or ten seconds back counts as one
  // period, 1 s. Timers fed by it do not run out because the computer slept.
  awakeClock c{[&] { return at; }, 1s, at};
  at += 900ms;
  EXPECT_EQ(c.tick(), 900ms);
  at += 1h;
  EXPECT_EQ(c.tick(), 1s);
  at -= 10s;
  EXPECT_EQ(c.tick(), 1s);
  // The three results fit a tenth of the hello wait kept between 5 ms and 1 s: 25 s would give 2.5
  // s and is cut to 1 s, 300 ms gives 30 ms, and 10 ms would give 1 ms and is raised to 5 ms.
  EXPECT_EQ(tickPeriod({.hello = 25s, .silence = 240s, .limit = 300s}), 1s);
  EXPECT_EQ(tickPeriod({.hello = 300ms}), 30ms);
  EXPECT_EQ(tickPeriod({.hello = 10ms}), 5ms);
}

TEST(Child, StartBlockedKnowsTheRefusalsOfSecuritySoftware) {
  // Three system codes count as a refusal. Another system code, or an error that carries none,
  // does not, and keeps its ordinary reason.
  EXPECT_TRUE(startBlocked(base::Error::System("CreateProcess", 5)));
  EXPECT_TRUE(startBlocked(base::Error::System("CreateProcess", 225)));
  EXPECT_TRUE(startBlocked(base::Error::System("CreateProcess", 1260)));
  EXPECT_FALSE(startBlocked(base::Error::System("CreateProcess", 2)));
  EXPECT_FALSE(startBlocked(base::Error("другое")));
  // Only the blocked start is checked to turn into an error that callers can compare with Is. A
  // failure with no message of its own shows its reason as the text.
  EXPECT_TRUE(failure{.Reason = "start_blocked"}.asError(base::Context::Background()).Is(kBlocked));
  EXPECT_EQ(failure{.Reason = "hello_timeout"}.asError(base::Context::Background()).Message(), "hello_timeout");
}

}  // namespace
}  // namespace doctor::update
