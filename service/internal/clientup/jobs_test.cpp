// Install jobs: their checks, the windows to relaunch, the runner's start from the service and the runner's
// refusals at its entry.
#include "service/internal/clientup/jobs.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "doctor/trust/trust.hpp"
#include "service/internal/clientup/fakes_test.hpp"
#include "service/internal/clientup/runner.hpp"

namespace clientup {
namespace {

using testing::InstallFixture;

// The fixture supplies the update folder, the install folder, the store, a fake system and a valid
// job that each test adjusts.
class JobsTest : public ::testing::Test, protected InstallFixture {
 protected:
  std::string jobPath() const { return files::Join(dir, kJobFile); }
};

TEST_F(JobsTest, JobChecks) {
  struct Case {
    std::string name;
    std::function<void(Job&)> edit;
    std::string error;  // empty: passes
  };
  // Most cases spoil one field of a valid job, so the expected message shows which check fired.
  // Ids of 15 and 17 digits sit on either side of the required 16, and 64 MiB passes where one
  // byte more fails.
  std::vector<Case> cases = {
      {"as made", [](Job&) {}, ""},
      {"schema 2", [](Job& j) { j.schema = 2; }, "незнакомый формат задания: 2"},
      {"upper-case id", [](Job& j) { j.id = "0123456789ABCDEF"; }, "неверный номер задания"},
      {"15 digits", [](Job& j) { j.id = "0123456789abcde"; }, "неверный номер задания"},
      {"17 digits", [](Job& j) { j.id = "0123456789abcdef0"; }, "неверный номер задания"},
      {".EXE", [](Job& j) { j.installer = "OrvantaVPN-1.2.3-setup.EXE"; }, "неверное имя установщика"},
      {"with a folder", [](Job& j) { j.installer = "..\\OrvantaVPN-1.2.3-setup.exe"; }, "неверное имя установщика"},
      {"bad sha256", [](Job& j) { j.sha256 = std::string(64, 'G'); }, "неверный sha256 установщика"},
      {"size 0", [](Job& j) { j.size = 0; }, "неверный размер установщика"},
      {"size 64 MiB + 1", [](Job& j) { j.size = kMaxInstallerSize + 1; }, "неверный размер установщика"},
      {"size 64 MiB", [](Job& j) { j.size = kMaxInstallerSize; }, ""},
      {"no target", [](Job& j) { j.target.clear(); }, "в задании нет версии"},
      {"relative folder", [](Job& j) { j.installDir = "Orvanta VPN"; }, "неверная папка установки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = job();
    // Set before the edit, so that the cases about the installer's name can replace it.
    j.installer = "OrvantaVPN-1.2.3-setup.exe";
    c.edit(j);
    // The job goes through the file and ReadJob rather than straight to checkJob, so encoding and
    // decoding are covered as well.
    ASSERT_TRUE(store->WriteAtomic(kJobFile, json::Encode(j)));
    auto read = ReadJob(jobPath());
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().Message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
    }
  }
}

TEST_F(JobsTest, WindowsOfTheSameJobMergeBySession) {
  Job j = job();
  j.windows = {{.session = 1, .sid = "S-1"}, {.session = 2, .visible = true}};
  // This note carries another job's id, so its session 3 must not appear and the job's two windows
  // stay as they were.
  WindowsNote other{.jobId = "fedcba9876543210", .windows = {{.session = 3}}};
  ASSERT_TRUE(store->WriteAtomic(kWindowsFile, json::Encode(other)));
  EXPECT_EQ(collectWindows(dir, j).size(), 2u);

  // Session 1 is in both lists and session 4 is new, so the result is 1, 2, 4. Session 1 keeps
  // "S-1" from the job but becomes visible through the note.
  WindowsNote same{.jobId = j.id, .windows = {{.session = 1, .sid = "S-2", .visible = true}, {.session = 4}}};
  ASSERT_TRUE(store->WriteAtomic(kWindowsFile, json::Encode(same)));
  auto merged = collectWindows(dir, j);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].sid, "S-1");
  EXPECT_TRUE(merged[0].visible);
  EXPECT_EQ(merged[2].session, 4u);
}

TEST_F(JobsTest, StartingAJob) {
  Job j = job();
  ASSERT_TRUE(store->WriteAtomic(kResultFile, "{\"jobId\":\"old\"}"));
  std::string program, jobFile;
  // The fake start records its arguments instead of launching a process, so the test can inspect
  // the program and job paths.
  sys->spawn = [&](const std::string& p, const std::string& jf,
                   const std::string&) -> base::Result<std::function<int()>> {
    program = p;
    jobFile = jf;
    return std::function<int()>([] { return 0; });
  };
  auto wait = startJob(*sys, *store, j, files::Join(installDir, "kvelo-svc.exe"));
  ASSERT_TRUE(wait) << wait.error().Message();
  EXPECT_FALSE(files::Exists(files::Join(dir, kResultFile)));
  EXPECT_EQ(program, files::Join(files::Join(dir, "run"), "kvelo-svc-0123456789abcdef.exe"));
  // The copy must hold the bytes of the fixture's service program, not merely exist under the
  // right name.
  EXPECT_EQ(*files::ReadFile(program, 100), "service 0.4.8");
  EXPECT_TRUE(ReadJob(jobFile));

  // No copy of the service, no job left behind.
  auto missing = startJob(*sys, *store, j, files::Join(installDir, "gone.exe"));
  EXPECT_FALSE(missing);
  // The first start left a job file and the second wrote it again before the copy failed, so its
  // absence proves the undo step ran.
  EXPECT_FALSE(files::Exists(jobPath()));
}

TEST_F(JobsTest, TheRunnerRefusesBeforeItReadsAJob) {
  // No argument, a relative path and two arguments are each turned away in RunExecutor, before a
  // system is created.
  EXPECT_EQ(RunExecutor({}), kExitRefused);
  EXPECT_EQ(RunExecutor({"job.json"}), kExitRefused);
  EXPECT_EQ(RunExecutor({jobPath(), jobPath()}), kExitRefused);

  Job j = job();
  // This job gets past the folder checks and the runner lock and fails in ReadJob, so the reason
  // must be in the run log, with no result file written and no service stopped.
  j.schema = 2;
  ASSERT_TRUE(store->WriteAtomic(kJobFile, json::Encode(j)));
  EXPECT_EQ(runExecutor(sys, jobPath(), RunnerTiming{}), kExitRefused);
  auto log = files::ReadFile(files::Join(dir, kRunLog), 1 << 16);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("задание не прочитано"), std::string::npos);
  EXPECT_NE(log->find("незнакомый формат задания: 2"), std::string::npos);
  EXPECT_FALSE(files::Exists(files::Join(dir, kResultFile)));
  EXPECT_EQ(sys->count("stop"), 0);
}

TEST_F(JobsTest, OneRunnerAtATime) {
  // Two separate systems on one folder stand for two processes; NewSystem is used here instead of
  // the fake, so the real lock is exercised.
  auto first = NewSystem(dir);
  auto second = NewSystem(dir);
  EXPECT_FALSE(second->RunnerAlive());
  ASSERT_EQ(first->AcquireRunner(), true);
  EXPECT_TRUE(first->RunnerAlive());
  EXPECT_TRUE(second->RunnerAlive());
  // The job is valid, so the refusal can come only from the lock held by the first system.
  ASSERT_TRUE(store->WriteAtomic(kJobFile, json::Encode(job())));
  EXPECT_EQ(runExecutor(second, jobPath(), RunnerTiming{}), kExitRefused);
}

TEST_F(JobsTest, StaleFilesGoOnceNoRunnerLives) {
  for (std::string_view d : {"run", "tmp", "backup"}) ASSERT_TRUE(doctor::trust::mkdirPrivate(files::Join(dir, d)));
  // One leftover of each kind: a half-written new file and an old one with a tail after its
  // marker. The plain service program beside them must survive.
  write("kvelo-svc.exe.kvelo-new", "half");
  write("OrvantaVPN.exe.kvelo-old-0a1b2c3d", "old");
  removeStale(dir, installDir, true);
  EXPECT_FALSE(files::Exists(files::Join(dir, "run")));
  EXPECT_FALSE(files::Exists(files::Join(dir, "tmp")));
  EXPECT_TRUE(files::Exists(files::Join(dir, "backup")));
  EXPECT_FALSE(files::Exists(files::Join(installDir, "kvelo-svc.exe.kvelo-new")));
  EXPECT_FALSE(files::Exists(files::Join(installDir, "OrvantaVPN.exe.kvelo-old-0a1b2c3d")));
  EXPECT_TRUE(files::Exists(files::Join(installDir, "kvelo-svc.exe")));
  // The second call differs only in keepBackup, which shows that the flag alone decides whether
  // the backup goes.
  removeStale(dir, installDir, false);
  EXPECT_FALSE(files::Exists(files::Join(dir, "backup")));
}

}  // namespace
}  // namespace clientup
