// Other products' programs and services: what is offered to the signatures and what is recorded.
#include "doctor/collect/programs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace doctor::collect {
namespace {

TEST(Programs, CommandLinesAndSystemPrograms) {
  EXPECT_EQ(exeFromCommand(R"(  "C:\Program Files\WireGuard\wireguard.exe" /tunnelservice x )"),
            R"(C:\Program Files\WireGuard\wireguard.exe)");
  EXPECT_EQ(exeFromCommand(R"(C:\Tools\App.EXE -k x)"), R"(C:\Tools\App.EXE)");
  EXPECT_EQ(exeFromCommand("runner -k"), "runner -k");
  EXPECT_EQ(exeFromCommand(R"("C:\broken)"), "");

  struct Row {
    std::string_view path;
    bool system;
  };
  for (Row r : {Row{"", true},
                {"svchost.exe", true},
                {R"(C:\Windows\system32\svchost.exe -k netsvcs)", true},
                {"%SystemRoot%\\System32\\x.exe", true},
                {R"(\SystemRoot\System32\drivers\x.sys)", true},
                {R"(System32\drivers\x.sys)", true},
                {R"(\??\C:\Windows\x.exe)", true},
                {"c:/windows/x.exe", true},
                {R"(C:\Program Files\NordVPN\nordvpn-service.exe)", false},
                {R"(\\server\share\x.exe)", false},
                {R"(C:\WindowsApps\x.exe)", false}})
    EXPECT_EQ(systemBinary(r.path, "C:\\Windows\\"), r.system) << r.path;
  EXPECT_FALSE(systemBinary(R"(C:\Windows\x.exe)", ""));
}

TEST(Programs, OwnProgramsAreNeverRecorded) {
  EXPECT_TRUE(isOurProcess("kvelo-svc.exe", ""));
  EXPECT_TRUE(isOurProcess("xray.exe", R"(C:\Program Files\Orvanta VPN\xray.exe)"));
  EXPECT_TRUE(isOurProcess("xray.exe", R"(C:\Program Files (x86)\OrvantaVPN\xray.exe)"));
  EXPECT_FALSE(isOurProcess("xray.exe", R"(C:\Users\x\Orvanta VPN\xray.exe)"));
  EXPECT_FALSE(isOurProcess("xray.exe", ""));
}

// The process tests' child, built beside this program.
std::string childPath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "orv-test-child.exe" : "orv-test-child");
}

TEST(Programs, ARunningProgramOfAnotherProductIsFound) {
  labtest::Scratch dir("orv-programs-");
  std::string hiddify = dir / "hiddify.exe";
  ASSERT_TRUE(files::Copy(childPath(), hiddify, true));
  auto job = proc::Job::Create();
  ASSERT_TRUE(job);
  auto child = proc::Process::Start({.program = hiddify, .args = {"sleep"}, .job = &*job});
  ASSERT_TRUE(child) << child.error().Message();

  Snapshot s;
  ASSERT_TRUE(collectProcesses(s));
  const Process* found = nullptr;
  for (const Process& p : s.Processes)
    if (p.PID == child->Pid()) found = &p;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Sig, "Hiddify");
  EXPECT_EQ(files::BaseName(found->Path), "hiddify.exe");
  for (const Process& p : s.Processes) EXPECT_FALSE(p.Sig.empty());
  (void)job->Terminate(1);
}

// The sections ask the service manager from several threads at once: every call gets its answer.
TEST(Services, QueriesFromManyThreadsAllAnswer) {
  std::atomic<int> unknown{0}, enumerationFailed{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (serviceState("W32Time").state.empty()) ++unknown;
        if (auto e = enumerateServices(); !e && ++enumerationFailed == 1) {
          std::lock_guard lock(mu);
          first = e.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(enumerationFailed.load(), 0) << first;
}

}  // namespace
}  // namespace doctor::collect
