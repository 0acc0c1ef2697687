// Tests of the core's supervisor against a scripted core: its start, its output handling and its stop, and the
// ending of cores that another run left behind.
#include "service/internal/xray/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/json/write.hpp"
#include "base/text/strings.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/proc/opens_test.hpp"
#include "os/proc/proc.hpp"

namespace xray {
namespace {

using namespace std::chrono_literals;

bool onWindows() { return files::ModulePath()->ends_with(".exe"); }
std::string binDir() { return files::DirName(*files::ModulePath()); }
std::string fakeCore() { return files::Join(binDir(), onWindows() ? "xray-fake.exe" : "xray-fake"); }

// A configuration for the scripted core: `log` as given (none: no log section) and the script's steps.
std::string config(const std::string& dir, const std::vector<std::string>& script, const std::string& log = "") {
  std::string steps;
  for (const auto& s : script) {
    if (!steps.empty()) steps += ",";
    json::AppendQuoted(steps, s);
  }
  std::string text = "{" + (log.empty() ? "" : "\"log\":" + log + ",") + "\"script\":[" + steps + "]}";
  auto path = files::Join(dir, "xray.json");
  EXPECT_TRUE(files::WriteFile(path, text));
  return path;
}

struct Line {
  std::string message;
  std::vector<base::Field> fields;
  std::string field(const std::string& key) const {
    for (const auto& f : fields) {
      if (f.key == key) return f.value;
    }
    return {};
  }
};

class Recorder : public base::LogSink {
 public:
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    std::lock_guard lock(mu_);
    lines_.push_back({std::string(message), {fields.begin(), fields.end()}});
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

class RunnerTest : public testing::Test {
 protected:
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::mutex connMu;
  std::vector<std::string> conn;
  Runner runner{.Exe = fakeCore(), .Log = log, .ConnLog = [this](std::string_view l) {
                  std::lock_guard lock(connMu);
                  conn.emplace_back(l);
                }};
  labtest::Scratch scratch{"orv-runner-"};
  std::string dir = scratch.path();

  Proc run(const std::vector<std::string>& script, const std::string& logSection = "") {
    auto p = runner.Start(config(dir, script, logSection));
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }
  static void waitDone(const Proc& p) { ASSERT_TRUE(p.Done().WaitFor(20s)); }
  std::vector<std::string> outs() {
    std::vector<std::string> out;
    for (const auto& l : log->Lines()) {
      if (l.message == "xray")
        out.push_back(l.field("out") + (l.field("repeats").empty() ? "" : " x" + l.field("repeats")));
    }
    return out;
  }
};

TEST_F(RunnerTest, StartRefusesAMissingCore) {
  auto empty = Runner{}.Start("x.json");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("путь к ядру не задан: ")) << empty.error().Message();
  EXPECT_TRUE(empty.error().Is(base::errc::kNotFound));

  auto missing = Runner{.Exe = files::Join(dir, "xray.exe")}.Start("x.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("ядро xray.exe: ")) << missing.error().Message();
}

TEST_F(RunnerTest, CoreRunsInItsAssetFolderWithItsOwnVariableOnly) {
  auto p = run({"pwd", "env XRAY_LOCATION_ASSET", "exit 0"}, R"({"access":"none"})");
  waitDone(p);
  EXPECT_TRUE(p.ExitErr().Ok());
  EXPECT_EQ(p.Tail(0), (std::vector<std::string>{binDir(), "XRAY_LOCATION_ASSET=" + binDir()}));

  EXPECT_EQ(CleanEnv(std::vector<std::string>{"PATH=/bin", "XRAY_LOCATION_CONFIG=x", "v2ray_location_asset=y",
                                              "Xray_A=1", "=C:=C:\\", "LAB_XRAY_HANG=1"}),
            (std::vector<std::string>{"PATH=/bin", "=C:=C:\\", "LAB_XRAY_HANG=1"}));
}

TEST_F(RunnerTest, AccessLinesGoToTheConnectionLogAlone) {
  const std::string access = "2026/12/26 17:49:41 from tcp:127.0.0.1:5 accepted tcp:198.51.100.7:443 [socks -> proxy]";
  auto p = run({"out " + access, "crlf [Warning] core: started", "exit 0"}, R"({"loglevel":"warning"})");
  waitDone(p);
  EXPECT_EQ(conn, (std::vector<std::string>{access, "[Warning] core: started"}));
  EXPECT_EQ(p.Tail(0), std::vector<std::string>{"[Warning] core: started"});

  conn.clear();
  auto off = run({"out " + access, "exit 0"}, R"({"access":"none"})");
  waitDone(off);
  EXPECT_TRUE(conn.empty());
  ASSERT_EQ(off.Tail(0).size(), 1u);
  EXPECT_EQ(off.Tail(0)[0].find("198.51.100.7"), std::string::npos) << off.Tail(0)[0];  // masked in the log
}

TEST_F(RunnerTest, RepeatedLinesAreSummarisedAtPowersOfTen) {
  auto p = run({"repeat 1001 [Error] [{i}] app: failed to dial port :{i}",
                "repeat 1000 [Error] [{i}] other: refused port :{i}", "exit 0"});
  waitDone(p);
  EXPECT_EQ(outs(), (std::vector<std::string>{
                        "[Error] [0] app: failed to dial port :0",
                        "[Error] [0] app: failed to dial port :0 x10",
                        "[Error] [0] app: failed to dial port :0 x100",
                        "[Error] [0] app: failed to dial port :0 x1000",
                        "[Error] [0] other: refused port :0",
                        "[Error] [0] other: refused port :0 x10",
                        "[Error] [0] other: refused port :0 x100",
                        "[Error] [0] other: refused port :0 x999",
                    }));
}

TEST_F(RunnerTest, KindsBeyondTheLimitAreWrittenInFullEachTime) {
  auto p = run({"repeat 129 kind{i} line", "out kind128 line", "out kind0 line", "exit 0"});
  waitDone(p);
  auto lines = outs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "kind128 line"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "kind0 line"), 1);
  EXPECT_EQ(lines.back(), "kind0 line x1");  // the flush at the exit
}

TEST_F(RunnerTest, AnOverlongLineEndsOnlyItsOwnStream) {
  auto p = run({"long 2097152", "err after", "out still", "exit 0"});
  waitDone(p);
  EXPECT_EQ(p.Tail(0), std::vector<std::string>{"still"});
}

TEST_F(RunnerTest, StopEndsTheCoreOnceForEveryCaller) {
  auto p = run({"out ready", "sleep"});
  std::thread other([&] { EXPECT_TRUE(p.Stop()); });
  EXPECT_TRUE(p.Stop());
  other.join();
  EXPECT_TRUE(p.Done().Fired());
  EXPECT_FALSE(p.ExitErr().Ok());
  EXPECT_TRUE(p.Stop());  // already ended: at once

  auto done = run({"exit 3"});
  waitDone(done);
  EXPECT_EQ(ExitCode(done.ExitErr()), "3");
  EXPECT_TRUE(done.Stop());
}

TEST_F(RunnerTest, EachCoreIsInTheJournalWhileItRuns) {
  state::Journal journal{.Path = files::Join(dir, "journal.json")};
  runner.Journal = &journal;
  auto p = run({"sleep"});
  auto pending = journal.Pending();
  ASSERT_EQ(pending.changes.size(), 1u);
  EXPECT_EQ(pending.changes[0].kind, state::kXrayProcess);
  EXPECT_EQ(pending.changes[0].key, fakeCore());
  EXPECT_TRUE(pending.changes[0].id.starts_with("xray-"));
  ASSERT_TRUE(p.Stop());
  EXPECT_TRUE(journal.Pending().changes.empty());
}

TEST(ExitTexts, CodesAndSummaries) {
  EXPECT_EQ(ExitCode({}), "0");
  EXPECT_EQ(ExitCode({.code = 1}), "1");
  EXPECT_EQ(ExitCode({.code = 3221225477u}), "0xC0000005");
  EXPECT_EQ(ExitCode({.failure = base::Error("wait failed")}), "wait failed");

  const struct {
    std::vector<std::string> lines;
    std::string summary;
  } cases[] = {
      {{"panic: runtime error", "[Warning] x", "Failed to start: failed to listen TCP on 10808 > bind: busy"},
       "panic: runtime error"},
      {{"something failed", "Failed to start: main: failed to create server > x", "[Info] failed to start"},
       "Failed to start: main: failed to create server > x"},
      {{"first error", "second error"}, "second error"},
      {{"2026/12/26 17:49:41 [Error] [1234] proxy: failed to dial"}, ""},
      {{"[Warning] failed", "all fine"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitSummary(c.lines), c.summary) << c.summary;
}

// Two programs named like the core: one is this installation's, one lives elsewhere.
TEST(KillStale, EndsOnlyTheInstalledCore) {
  const std::string name = onWindows() ? "xray.exe" : "xray";
  labtest::Scratch installedDir{"orv-stale-"}, elsewhereDir{"orv-stale-"};
  auto installed = installedDir / name;
  auto elsewhere = elsewhereDir / name;
  auto cfg = config(files::DirName(installed), {"sleep"});
  std::vector<proc::Process> started;
  for (const auto& exe : {installed, elsewhere}) {
    ASSERT_TRUE(files::Copy(fakeCore(), exe, true));
    auto p = proc::Process::Start({.program = exe, .args = {"run", "-c", cfg}});
    ASSERT_TRUE(p) << p.error().Message();
    started.push_back(*p);
  }
  auto [ended, status] = KillStale(installed);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(ended, 1u);
  EXPECT_TRUE(started[0].Wait(base::Context::Background().WithTimeout(10s)));
  EXPECT_FALSE(started[1].ExitCode());
  ASSERT_TRUE(started[1].Kill());
}

// A core runs as the local system account, which lets an administrator's uninstall only query it: each is opened
// with the debug privilege enabled for the open alone, and one of ours that still cannot be opened is reported
// rather than passed over. Wine grants the access anyway, so what is checked is the calls as recorded.
TEST(KillStale, OpensEachCoreWithTheDebugPrivilegeAndReportsARefusal) {
  const std::string name = onWindows() ? "xray.exe" : "xray";
  labtest::Scratch dir{"orv-stale-"};
  auto installed = dir / name;
  ASSERT_TRUE(files::Copy(fakeCore(), installed, true));
  for (bool refused : {true, false}) {
    auto p = proc::Process::Start({.program = installed, .args = {"run", "-c", config(dir.path(), {"sleep"})}});
    ASSERT_TRUE(p) << p.error().Message();
    proc::testing::RecordedOpens opens;
    if (refused) opens.refused = {p->Pid()};
    auto [ended, status] = KillStale(installed, opens.Calls());
    auto open = std::find(opens.calls.begin(), opens.calls.end(), "open " + std::to_string(p->Pid()));
    ASSERT_NE(open, opens.calls.end()) << text::Join(opens.calls, ", ");
    ASSERT_TRUE(open != opens.calls.begin() && open + 1 != opens.calls.end()) << text::Join(opens.calls, ", ");
    EXPECT_EQ(*(open - 1), "enable SeDebugPrivilege");
    EXPECT_EQ(*(open + 1), "release SeDebugPrivilege");
    if (refused) {
      EXPECT_EQ(ended, 0u);
      ASSERT_FALSE(status) << "a core that could not be opened was passed over";
      EXPECT_NE(status.error().Message().find("процесс " + std::to_string(p->Pid()) + " не открыть"), std::string::npos)
          << status.error().Message();
      ASSERT_TRUE(p->Kill());
    } else {
      EXPECT_EQ(ended, 1u);
      EXPECT_TRUE(status) << status.error().Message();
    }
    EXPECT_TRUE(p->Wait(base::Context::Background().WithTimeout(10s)));
  }
}

// A core that ends by itself between the walk's look at it and its terminate: the terminate is refused (Windows
// refuses to end a process that is ending or has ended), and the wait that follows finds it gone.
TEST(KillStale, ACoreWhoseTerminateIsRefusedCountsOnceItHasEnded) {
  labtest::Scratch dir{"orv-stale-"};
  auto p = proc::Process::Start({.program = fakeCore(), .args = {"run", "-c", config(dir.path(), {"sleep"})}});
  ASSERT_TRUE(p) << p.error().Message();
  auto opened = proc::Opened::Open(p->Pid());
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(p->Wait(base::Context::Background().WithTimeout(10s)));
  ASSERT_FALSE(opened->Terminate(1));
  auto end = EndStale(*opened);
  EXPECT_TRUE(end) << end.error().Message();
}

TEST(ServiceJob, KillingTheOwnerEndsItsCore) {
  labtest::Scratch dir{"orv-owner-"};
  auto cfg = config(dir.path(), {"sleep"});
  auto owner =
      proc::Process::Start({.program = fakeCore(), .args = {"owner", fakeCore(), cfg}, .out = proc::Stdio::kPipe});
  ASSERT_TRUE(owner) << owner.error().Message();
  std::string pid;
  char c;
  while (owner->Stdout()->Read(base::Context::Background().WithTimeout(20s), std::span<char>(&c, 1)) && c != ';')
    pid += c;
  ASSERT_FALSE(pid.empty());
  const uint32_t core = static_cast<uint32_t>(std::stoul(pid));
  EXPECT_TRUE(proc::ImagePath(core));  // the core runs
  ASSERT_TRUE(owner->Kill());
  // It ran a moment ago, so an ended wait means that it has gone with its owner.
  EXPECT_TRUE(proc::WaitExit(base::Context::Background().WithTimeout(20s), core));
}

}  // namespace
}  // namespace xray
