// Other products' programs and services: what is offered to the signatures and what is recorded.
#include "doctor/collect/programs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// The sections ask the service manager from several threads at once: every call gets its answer. A call that never
// returns (a lost reply of the system's own, which waits without a limit) fails the case at its deadline, naming the
// calls still waiting, rather than holding the suite until its limit; the threads share nothing on the case's stack.
TEST(Services, QueriesFromManyThreadsAllAnswer) {
  using namespace std::chrono_literals;
  constexpr int kThreads = 8;
  constexpr auto kDeadline = 120s;
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    int finished = 0, unknown = 0, enumerationFailed = 0;
    std::string first;
    std::array<std::string, kThreads> calling;  // the call each thread is in; empty between calls
  };
  auto shared = std::make_shared<Shared>();
  for (int t = 0; t < kThreads; ++t) {
    std::thread([shared, t] {
      auto enter = [&](std::string call) {
        std::lock_guard lock(shared->mu);
        shared->calling[t] = std::move(call);
      };
      for (int i = 0; i < 10; ++i) {
        enter("serviceState(\"W32Time\"), round " + std::to_string(i + 1));
        bool known = !serviceState("W32Time").state.empty();
        enter("enumerateServices(), round " + std::to_string(i + 1));
        auto e = enumerateServices();
        std::lock_guard lock(shared->mu);
        if (!known) ++shared->unknown;
        if (!e.status && ++shared->enumerationFailed == 1) shared->first = e.status.error().Message();
      }
      std::lock_guard lock(shared->mu);
      shared->calling[t].clear();
      ++shared->finished;
      shared->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mu);
  if (!shared->done.wait_for(lock, kDeadline, [&] { return shared->finished == kThreads; })) {
    std::string waiting;
    for (int t = 0; t < kThreads; ++t) {
      if (!shared->calling[t].empty()) waiting += "\n  thread " + std::to_string(t + 1) + ": " + shared->calling[t];
    }
    FAIL() << "calls that did not return within " << kDeadline.count() << " s:" << waiting;
  }
  EXPECT_EQ(shared->unknown, 0);
  EXPECT_EQ(shared->enumerationFailed, 0) << shared->first;
}

// The enumeration goes on through "more data" answers, growing its buffer, and a later failure keeps what was read. A
// "more data" that neither carries a service nor asks for more room would be answered the same forever: it fails.
TEST(Services, PagesAndALateFailureKeepWhatWasRead) {
  auto page = [](std::string name, uint32_t code, size_t need = 0) {
    return ServicePage{.entries = {{.name = std::move(name), .display = "NordVPN Service", .running = true}},
                       .code = code,
                       .need = need};
  };
  struct Case {
    std::string_view name;
    std::vector<ServicePage> pages;
    std::vector<size_t> sizes;  // of the buffers asked with
    std::string err;            // empty: complete
    uint32_t code = 0;          // the failure's
  };
  const Case cases[] = {
      {"one call", {page("nordvpn-service", 0)}, {256 * 1024}, ""},
      {"more data, grown", {page("a", 234, 300000), page("b", 234, 1000), page("c", 0)}, {262144, 300000, 300000}, ""},
      {"late failure", {page("a", 234), page("b", 234), {.code = 6}}, {262144, 262144, 262144}, "список служб: ", 6},
      {"more data, no progress",
       {page("a", 234), page("b", 234, 1000), {.code = 234, .need = 262144}},
       {262144, 262144, 262144},
       "список служб: ",
       234},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    ServiceList list = readServicePages([&](size_t size) {
      sizes.push_back(size);
      return sizes.size() <= c.pages.size() ? c.pages[sizes.size() - 1] : ServicePage{};  // past the script: done
    });
    EXPECT_EQ(sizes, c.sizes) << c.name;
    size_t want = c.err.empty() ? c.pages.size() : c.pages.size() - 1;
    EXPECT_EQ(list.entries.size(), want) << c.name;
    EXPECT_EQ(static_cast<bool>(list.status), c.err.empty()) << c.name;
    if (c.err.empty()) continue;
    EXPECT_EQ(list.status.error().Message().rfind(c.err, 0), 0u) << list.status.error().Message();
    EXPECT_EQ(list.status.error().SystemCode(), c.code) << c.name;

    // The services read before the failure are recorded, and the section still fails.
    Snapshot s;
    auto st = collectServicesFrom(s, list);
    ASSERT_FALSE(st) << c.name;
    ASSERT_EQ(s.Services.size(), 2u);
    EXPECT_EQ(s.Services[0].Sig, "NordVPN");
    EXPECT_EQ(s.Services[1].State, "running");
  }
}

}  // namespace
}  // namespace doctor::collect
