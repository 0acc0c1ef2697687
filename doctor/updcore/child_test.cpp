// The child environment, the hosts-file test, the sleep and the random delays, and jobs that end their processes.
#include "doctor/updcore/child.hpp"

#include <gtest/gtest.h>

#include "base/text/unicode.hpp"
#include "doctor/updcore/util.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;

// The PATH entry a child gets, whatever the service's own.
std::string freshPath() {
  return "PATH=" + SystemDir() + ";" + SystemDir().substr(0, SystemDir().find_last_of("\\/")) + ";" + SystemDir() +
         "\\Wbem;" + SystemDir() + "\\WindowsPowerShell\\v1.0";
}

TEST(ChildEnv, OnlyAllowedVariablesAndAFreshPath) {
  std::vector<std::string> own = {"Path=C:\\evil", "PSModulePath=C:\\mods",    "SystemRoot=C:\\Windows", "=C:=C:\\",
                                  "temp=C:\\T",    "ProgramFiles(x86)=C:\\P86"};
  EXPECT_EQ(childEnvOf(own, {"KVELO_JOB=1"}),
            (std::vector<std::string>{"SystemRoot=C:\\Windows", "temp=C:\\T", "ProgramFiles(x86)=C:\\P86", freshPath(),
                                      "KVELO_JOB=1"}));
  EXPECT_EQ(childEnvOf({"Path=x", "HOME=/root"}, {}), std::vector<std::string>{freshPath()});
  // Natively there is no system directory: the fallback stands, as on a Windows that cannot say.
  EXPECT_TRUE(text::EqualFold(SystemDir().substr(SystemDir().size() - 8), "System32")) << SystemDir();
  EXPECT_TRUE(HostsFilePath().ends_with("drivers" + std::string(1, files::Separator()) + "etc" +
                                        std::string(1, files::Separator()) + "hosts") ||
              HostsFilePath().ends_with("drivers\\etc\\hosts"))
      << HostsFilePath();
}

TEST(Hosts, NameFieldsOnlyWithoutRegardToCase) {
  labtest::Scratch dir("orv-hosts-");
  struct Row {
    std::string text;
    bool maps;
  };
  const Row rows[] = {
      {"127.0.0.1 Mirror.Example\n", true},
      {"# comment\n0.0.0.0\ta b mirror.example # ours\r\n", true},
      {"0.0.0.0 mirror.example", true},  // a last line without a line feed counts
      {"mirror.example 127.0.0.1\n", false},
      {"# 127.0.0.1 mirror.example\n", false},
      {"127.0.0.1 other.example#mirror.example\n", false},
      {std::string(1024 * 1024 + 1, 'x') + "\n127.0.0.1 mirror.example\n", false},
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string path = dir / ("hosts" + std::to_string(i++));
    ASSERT_TRUE(files::WriteFile(path, r.text));
    EXPECT_EQ(HostsHas(path, "mirror.example"), r.maps) << r.text.substr(0, 60);
  }
  EXPECT_FALSE(HostsHas(dir / "missing", "mirror.example"));
}

TEST(Sleep, EndsWithTheContext) {
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(SleepCtx(ended, 1h));
  EXPECT_FALSE(SleepCtx(ended, 0s));
  EXPECT_TRUE(SleepCtx(base::Context::Background(), 0s));
  EXPECT_TRUE(SleepCtx(base::Context::Background(), 1ms));
}

TEST(Jitter, StaysInItsRange) {
  for (int i = 0; i < 1000; ++i) {
    auto d = Jitter(30s, 120s);
    EXPECT_GE(d, 30s);
    EXPECT_LT(d, 120s);
  }
  EXPECT_EQ(Jitter(5s, 5s), 5s);
  EXPECT_EQ(Jitter(9s, 5s), 9s);
}

// The process tests' child, built beside this program.
std::string childPath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "orv-test-child.exe" : "orv-test-child");
}

TEST(ChildEnv, IsWhatAStartedChildSees) {
  auto env = ChildEnv({"KVELO_MARK=ok"});
  for (const char* name : {"KVELO_MARK", "PATH"}) {
    auto run = proc::Run(base::Context::Background().WithTimeout(60s),
                         {.program = childPath(), .args = {"env", name}, .env = env});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, name == std::string("PATH") ? freshPath().substr(5) : "ok");
  }
}

TEST(ProcJob, KillAndCloseEndTheAttachedChild) {
  // Natively a process can join a job only before it runs, which is not how the service attaches its children.
  if (!labtest::UnderWine()) GTEST_SKIP() << "attaching a running process is a Windows job's";
  for (bool kill : {true, false}) {
    auto child = proc::Process::Start({.program = childPath(), .args = {"sleep"}});
    ASSERT_TRUE(child);
    auto job = AttachJob(child->Pid());
    ASSERT_TRUE(job) << job.error().Message();
    if (kill) {
      job->Kill();
    } else {
      job->Close();
    }
    auto code = child->Wait(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(code);
    if (kill) {
      EXPECT_EQ(*code, 1u);
    }
    job->Close();
  }
}

TEST(ProcJob, AnEmptyJobDoesNothing) {
  ProcJob empty;
  empty.Kill();
  empty.Close();
  empty.Close();
  EXPECT_FALSE(empty.valid());
  // There is no such process to attach.
  auto failed = AttachJob(0xFFFFFFF0u);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace doctor::updcore
