// The update runner over a real install folder and update folder, with the system scripted: every way an
// installation can fail leaves the folder as it was and the old service answering, and the outcome says what
// happened.
#include "service/internal/clientup/runner.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/syserr.hpp"
#include "service/internal/clientup/fakes_test.hpp"
#include "service/internal/clientup/updater.hpp"

namespace clientup {
namespace {

using namespace std::chrono_literals;
using testing::InstallFixture;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

RunnerTiming fast() {
  return RunnerTiming{.installer = 300ms,
                      .verify = 150ms,
                      .stop = 1ms,
                      .start = 1ms,
                      .poll = 1ms,
                      .confirm = 2ms,
                      .handover = 50ms,
                      .guard = 900s,
                      .query = 50ms};
}

class RunnerTest : public ::testing::Test, protected InstallFixture {
 protected:
  int runJob(const Job& j) {
    Runner r(
        sys, dir, j, fast(), nullptr, [] { return std::chrono::system_clock::now(); }, store);
    return r.runGuarded();
  }
  Result result() {
    auto r = readResult(files::Join(dir, kResultFile));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Result{};
  }
  bool backupKept(const Job& j) { return files::Exists(files::Join(files::Join(dir, "backup"), j.id)); }
};

TEST_F(RunnerTest, InstallsTheNewVersionAndCleansUp) {
  Job j = job();
  j.windows = {{.session = 1, .sid = "S-1-5-21-1-2-3-1001", .visible = true}, {.session = 2}};
  sys->installer = goodInstaller("0.5.0");
  EXPECT_EQ(runJob(j), kExitOK);

  Result r = result();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.target, "0.5.0");
  EXPECT_EQ(r.from, "0.4.8");
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(backupKept(j));
  EXPECT_FALSE(files::Exists(files::Join(dir, j.installer)));
  auto ev = sys->events();
  EXPECT_EQ(sys->count("arm"), 1);
  EXPECT_EQ(ev.back(), "window 2 hidden after-result");
  EXPECT_NE(std::find(ev.begin(), ev.end(), "disarm"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "window 1 visible after-result"), ev.end());
  EXPECT_EQ(sys->count("hold"), 0);  // no kill switch, no hold
}

// Every failure after the stop: the folder comes back byte for byte, the added file goes, and the old service
// answers again.
TEST_F(RunnerTest, FailedInstallationsRollBackToTheOldFilesExactly) {
  struct Case {
    std::string name;
    std::function<void(InstallFixture&)> script;
    std::string reason;
    int64_t exitCode;
  };
  std::vector<Case> cases = {
      {"installer exits 3",
       [](InstallFixture& f) {
         f.sys->installer = [&f](const base::Context&) -> std::pair<int, base::Status> {
           f.write("kvelo-svc.exe", "half written");
           return {3, base::Ok()};
         };
       },
       "installer_exit", 3},
      {"installer hangs",
       [](InstallFixture& f) {
         f.sys->installer = [&f](const base::Context& ctx) -> std::pair<int, base::Status> {
           f.write("new-lib.dll", "partial");
           ctx.Done().Wait();
           return {-1, base::Fail(ctx.Err().error())};
         };
       },
       "installer_hung", -1},
      {"no components.json", [](InstallFixture& f) { f.sys->installer = f.goodInstaller("0.5.0", false); },
       "incomplete", 0},
      {"new service does not start",
       [](InstallFixture& f) {
         f.sys->installer = [&f](const base::Context&) -> std::pair<int, base::Status> {
           f.write("kvelo-svc.exe", "broken");
           return {0, base::Ok()};
         };
       },
       "service_down", 0},
      {"installer does not start",
       [](InstallFixture& f) {
         f.sys->installer = [](const base::Context&) -> std::pair<int, base::Status> {
           return {0, base::Fail("заблокировано")};
         };
       },
       "installer_start", 0},
      {"uninstall key names another version",
       [](InstallFixture& f) {
         auto good = f.goodInstaller("0.5.0");
         f.sys->installer = [&f, good](const base::Context& ctx) {
           auto out = good(ctx);
           f.sys->displayVersion = "0.4.9";
           return out;
         };
       },
       "incomplete", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    auto before = testing::snapshot(f.installDir);
    c.script(f);
    Job j = f.job();
    Runner r(
        f.sys, f.dir, j, fast(), nullptr, [] { return std::chrono::system_clock::now(); }, f.store);
    EXPECT_EQ(r.runGuarded(), kExitRolledBack);
    EXPECT_EQ(testing::snapshot(f.installDir), before);
    auto res = readResult(files::Join(f.dir, kResultFile));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->exitCode, c.exitCode);
    EXPECT_TRUE(res->rolledBack);
    EXPECT_FALSE(res->rollbackFailed);
    EXPECT_FALSE(res->ok);
    EXPECT_EQ(f.sys->displayVersion, "0.4.8");
    EXPECT_EQ(f.sys->count("register"), 1);
    EXPECT_EQ(f.sys->count("disarm"), 1);
    EXPECT_FALSE(files::Exists(files::Join(files::Join(f.dir, "backup"), j.id)));
    auto answer = f.sys->QueryService(base::Context::Background());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->version, "0.4.8");
  }
}

// Before the stop nothing is touched: exit 5, the service never stopped, a fresh backup removed.
TEST_F(RunnerTest, RefusalsBeforeTheStopTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(InstallFixture&, Job&)> script;
    std::string reason;
    bool rollbackFailed;
  };
  int64_t size = static_cast<int64_t>(std::string_view("installer bytes").size());
  std::vector<Case> cases = {
      {"install folder refused", [](InstallFixture& f, Job&) { f.sys->installDirOK = false; }, "verify_failed", false},
      {"installer changed on disk", [](InstallFixture&, Job& j) { j.sha256 = std::string(64, 'a'); }, "verify_failed",
       false},
      {"one byte too little space",
       [size](InstallFixture& f, Job&) { f.sys->freeSpace = 3 * size + kSpaceReserve - 1; }, "backup_failed", false},
      {"empty install folder",
       [](InstallFixture& f, Job&) {
         ASSERT_TRUE(files::RemoveAll(f.installDir));
         ASSERT_TRUE(files::CreateDirs(f.installDir));
       },
       "backup_failed", false},
      // A repair with nothing to repair from restored nothing: that must not read as a version put back.
      {"repair without backup", [](InstallFixture&, Job& j) { j.repair = true; }, "incomplete", true},
      {"roll-back-only without backup", [](InstallFixture&, Job& j) { j.rollbackOnly = true; }, "incomplete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    Job j = f.job();
    c.script(f, j);
    auto before = testing::snapshot(f.installDir);
    Runner r(
        f.sys, f.dir, j, fast(), nullptr, [] { return std::chrono::system_clock::now(); }, f.store);
    EXPECT_EQ(r.runGuarded(), kExitUntouched);
    EXPECT_EQ(testing::snapshot(f.installDir), before);
    EXPECT_EQ(f.sys->count("stop"), 0);
    EXPECT_EQ(f.sys->count("arm"), 0);
    auto res = readResult(files::Join(f.dir, kResultFile));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->rollbackFailed, c.rollbackFailed);
    EXPECT_FALSE(res->rolledBack);
    // Such jobs run while the new version is installed; nothing here may tell the user it was put back.
    if (c.reason == "incomplete") {
      EXPECT_EQ(resultMessage(*res, true).find("вернули"), std::string::npos);
    }
    EXPECT_FALSE(files::Exists(files::Join(files::Join(f.dir, "backup"), j.id)));
  }
}

TEST_F(RunnerTest, FreeSpaceOfExactlyTheNeedPasses) {
  Job j = job();
  sys->freeSpace = 3 * static_cast<uint64_t>(j.size) + kSpaceReserve;
  sys->installer = goodInstaller("0.5.0");
  EXPECT_EQ(runJob(j), kExitOK);
}

TEST_F(RunnerTest, RollBackOnlyPutsTheBackupBackWithoutTheInstaller) {
  // A first run left its backup and died in the middle of the installation.
  Job j = job();
  ASSERT_TRUE(backupFiles(installDir, files::Join(files::Join(dir, "backup"), j.id), files::Join(dir, "backup")));
  auto before = testing::snapshot(installDir);
  write("kvelo-svc.exe", "service 0.5.0");
  write("stray.dll", "left by the new version");

  j.rollbackOnly = true;
  EXPECT_EQ(runJob(j), kExitRolledBack);
  EXPECT_EQ(sys->count("installer"), 0);
  EXPECT_EQ(testing::snapshot(installDir), before);
  Result r = result();
  EXPECT_EQ(r.reason, "incomplete");
  EXPECT_TRUE(r.rolledBack);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(json::Encode(r).find("exitCode"), std::string::npos);
}

TEST_F(RunnerTest, AFailedRestoreKeepsTheBackupAndTheGuard) {
  Job j = job();
  sys->installer = [this, j](const base::Context&) -> std::pair<int, base::Status> {
    // The copy of one file is damaged: the restore refuses to write it.
    std::string copy =
        files::Join(files::Join(files::Join(files::Join(dir, "backup"), j.id), "files"), "OrvantaVPN.exe");
    EXPECT_TRUE(files::WriteFile(copy, "damaged"));
    write("OrvantaVPN.exe", "window 0.5.0");
    return {1, base::Ok()};
  };
  EXPECT_EQ(runJob(j), kExitBroken);
  Result r = result();
  EXPECT_TRUE(r.rolledBack);
  EXPECT_TRUE(r.rollbackFailed);
  EXPECT_TRUE(backupKept(j));
  EXPECT_EQ(sys->count("disarm"), 0);
}

TEST_F(RunnerTest, TheVersionCheckWantsTwoAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // "" fails; the last one repeats
    bool pipeTaken;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"names it once, then silent", {"0.5.0", ""}, false, "service_down"},
      {"names it twice", {"0.5.0", "0.5.0"}, false, ""},
      {"another version three times", {"0.4.8", "0.4.8", "0.4.8", "0.5.0"}, false, "wrong_version"},
      {"a failed query resets the count", {"0.4.8", "0.4.8", "", "0.4.8", "0.5.0", "0.5.0"}, false, ""},
      {"pipe held by another process until the deadline", {""}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    Job j = f.job();
    auto installed = f.goodInstaller("0.5.0");
    bool installing = false;
    f.sys->installer = [&](const base::Context& ctx) {
      installing = true;
      return installed(ctx);
    };
    size_t at = 0;
    f.sys->query = [&]() -> base::Result<ServiceAnswer> {
      if (!installing) return ServiceAnswer{"0.4.8", false};
      std::string a = c.answers[std::min(at++, c.answers.size() - 1)];
      if (!a.empty()) return ServiceAnswer{a, false};
      if (c.pipeTaken) return base::Fail(std::string(kPipeTakenText), kPipeTaken);
      return base::Fail("служба не работает");
    };
    Runner r(
        f.sys, f.dir, j, fast(), nullptr, [] { return std::chrono::system_clock::now(); }, f.store);
    int code = r.runGuarded();
    auto res = readResult(files::Join(f.dir, kResultFile));
    ASSERT_TRUE(res);
    if (c.reason.empty()) {
      EXPECT_EQ(code, kExitOK);
    } else {
      // The roll-back's own check sees the old version, since answers after the installer repeat the last one
      // only for the new program.
      EXPECT_EQ(res->reason, c.reason);
    }
  }
}

// With the kill switch on, the hold covers the whole time the service is down: from before the stop until the
// result is written and the windows are back, and through a salvage too.
TEST_F(RunnerTest, TheFirewallHoldCoversTheServiceDowntime) {
  {
    Job j = job();
    j.vpn = {.on = true, .killSwitch = true};
    j.windows = {{.session = 1}};
    sys->installer = goodInstaller("0.5.0");
    sys->serviceKillSwitch = true;
    EXPECT_EQ(runJob(j), kExitOK);
    auto ev = sys->events();
    auto at = [&](std::string_view e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("hold"), at("stop"));
    EXPECT_LT(at("window 1 hidden after-result"), at("release"));
    EXPECT_EQ(ev.back(), "release");
    EXPECT_FALSE(sys->holding());
  }
  {
    InstallFixture f;
    Job j = f.job();
    j.vpn = {.on = true, .killSwitch = true};
    f.sys->installer = [&f](const base::Context&) -> std::pair<int, base::Status> {
      f.write("kvelo-svc.exe", "service 0.5.0-half");
      throw std::runtime_error("сбой посреди установки");
    };
    Runner r(
        f.sys, f.dir, j, fast(), nullptr, [] { return std::chrono::system_clock::now(); }, f.store);
    auto before = testing::snapshot(f.installDir);
    EXPECT_EQ(r.runGuarded(), kExitRolledBack);
    auto res = readResult(files::Join(f.dir, kResultFile));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->reason, "interrupted");
    EXPECT_TRUE(res->rolledBack);
    EXPECT_EQ(f.sys->count("start held"), 1);  // the old service came back under the hold
    EXPECT_EQ(f.sys->count("start"), 1);
    EXPECT_FALSE(f.sys->holding());
  }
}

TEST_F(RunnerTest, InstalledFilesAreJudgedByTheirListAndTheUninstallKey) {
  struct Case {
    std::string name;
    std::string list;  // components.json; empty: none
    std::string display;
    std::string problem;
  };
  std::string svc = testing::sha256Hex("service 0.4.8");
  std::vector<Case> cases = {
      {"matching, case of the sum ignored",
       R"({"components":[{"file":"kvelo-svc.exe","sha256":")" + upper(svc) + R"("}]})", "0.5.0-beta.2", ""},
      {"forward slash in a subfolder",
       R"({"components":[{"file":"locales/ru.json","sha256":")" + testing::sha256Hex("{\"ru\":1}") + R"("}]})", "0.5.0",
       ""},
      {"no list", "", "0.5.0", "components.json"},
      {"empty list", R"({"components":[]})", "0.5.0", "components.json"},
      {"missing file", R"({"components":[{"file":"gone.dll","sha256":")" + svc + R"("}]})", "0.5.0", "gone.dll"},
      {"path out of the folder", R"({"components":[{"file":"../kvelo-svc.exe","sha256":")" + svc + R"("}]})", "0.5.0",
       "../kvelo-svc.exe"},
      {"other version in the key", R"({"components":[{"file":"kvelo-svc.exe","sha256":")" + svc + R"("}]})", "0.4.9",
       "DisplayVersion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<void>(files::RemoveFile(files::Join(installDir, "components.json")));
    if (!c.list.empty()) write("components.json", c.list);
    sys->displayVersion = c.display;
    EXPECT_EQ(installProblem(installDir, "0.5.0", *sys), c.problem);
  }
  EXPECT_EQ(coreVersion("1.4.0-beta.2"), "1.4.0");
}

// A service that did not stop is ended before the installation: Windows refuses to terminate a process that is
// already ending, and that one is waited for as one whose terminate went through; only one that was neither ended nor
// went is a failure, and it names the refused terminate.
TEST(EndStuckService, WaitsForAProcessWhoseTerminateIsRefused) {
  const base::Error denied = base::SystemError("TerminateProcess", 5);
  const struct {
    bool terminated, gone, ok;
  } cases[] = {
      {true, true, true},
      {false, true, true},    // refused, but ending: gone within the wait
      {true, false, true},    // ended; what the service manager says next decides
      {false, false, false},  // refused and still there
  };
  for (const auto& c : cases) {
    std::vector<base::Duration> waits;
    auto ended = EndStuckService({
        .terminate = [&]() -> base::Status { return c.terminated ? base::Ok() : base::Fail(denied); },
        .waitGone =
            [&](base::Duration d) {
              waits.push_back(d);
              return c.gone;
            },
    });
    EXPECT_EQ(bool(ended), c.ok) << c.terminated << c.gone;
    EXPECT_EQ(waits, std::vector<base::Duration>{10s}) << c.terminated << c.gone;
    if (!ended) {
      EXPECT_TRUE(ended.error().SystemCode() == 5u) << ended.error().Message();
    }
  }
}

}  // namespace
}  // namespace clientup
