// The single-instance guard between two real starts of the program: the running copy is this test, on the shell as
// the program runs it; the second start is the program itself, started beside the test.
#include <windows.h>

#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "config/product.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"
#include "lab/testing/messages.hpp"
#include "os/proc/proc.hpp"

namespace win32 {
namespace {

using namespace std::chrono_literals;

std::string programPath() { return files::Join(files::DirName(*files::ModulePath()), "OrvantaVPN.exe"); }

// How many handles the system counts on the guard's object, every process's: a second start that opened it adds one.
ULONG handlesOf(HANDLE object) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ULONG length = 0;
  if (NtQueryObject(object, ObjectBasicInformation, &info, sizeof(info), &length) != 0) return 0;
  return info.HandleCount;
}

// A user starts the program again while the first copy is still starting: it holds the guard, but its instance
// window is not there yet. The second start waits for the window, hands its whole argument list over and ends with
// 0; the running copy's instance window takes it only from processes of its own integrity or higher.
TEST(SecondStart, WaitsForTheRunningCopysWindowAndHandsItsArgumentsOver) {
  // The running copy's window is a top-level one, which Wine makes only on a display: the journey's run has one.
  if (HWND top = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) {
    DestroyWindow(top);
  } else {
    GTEST_SKIP() << "no display to make a top-level window on";
  }
  const std::string appId = product::Get().appId;
  auto guard = TakeGuard(appId);
  ASSERT_TRUE(guard && *guard != nullptr);

  Win32Shell shell(Options{.appId = appId, .title = "Orvanta VPN"});
  std::mutex mu;
  std::vector<std::string> handed;
  std::optional<base::Result<proc::Output>> second;
  std::thread start([&] {
    auto ctx = base::Context::Background().WithTimeout(1min);
    second = proc::Run(ctx, {.program = programPath(), .args = {"--hidden", "два слова", ""}}, {});
    // The loop ends once the second start has ended; one that failed early still finds the window to end it through.
    for (int i = 0; i < 6000 && FindWindowW(kInstanceClass, nullptr) == nullptr; ++i) Sleep(10);
    shell.Exit(0);
  });
  // The first copy makes its window only once the second start has opened the guard: it looks for the window right
  // after, and finds none until the shell below makes it, so the wait that the case names is always taken.
  for (auto until = std::chrono::steady_clock::now() + 1min;
       handlesOf(*guard) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(handlesOf(*guard), 2u) << "the second start never opened the guard";
  bool openedToLower = true, seenOpen = false;
  shell.Bind({.onSecondInstance =
                  [&](const std::vector<std::string>& args) {
                    std::lock_guard lock(mu);
                    handed = args;
                  },
              .setup =
                  [&](shell::Shell&) {
                    HWND instance = FindWindowW(kInstanceClass, nullptr);
                    openedToLower = instance == nullptr ||
                                    labtest::OpenToLowerIntegrity(reinterpret_cast<uintptr_t>(instance), WM_COPYDATA);
                    // A window that is opened to the message is seen so.
                    HWND opened =
                        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
                    ChangeWindowMessageFilterEx(opened, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
                    seenOpen = labtest::OpenToLowerIntegrity(reinterpret_cast<uintptr_t>(opened), WM_COPYDATA);
                    DestroyWindow(opened);
                    return base::Ok();
                  },
              .dispatch = [](shell::Shell&, shell::Call&) { return false; },
              .onRunEvent = [](shell::Shell&, shell::RunEvent) { return true; }});
  EXPECT_EQ(shell.Run(), 0);
  start.join();
  ReleaseGuard(*guard);

  EXPECT_FALSE(openedToLower);
  EXPECT_TRUE(seenOpen);
  ASSERT_TRUE(second && *second) << (second ? (*second).error().Message() : "");
  EXPECT_EQ((*second)->exitCode, 0u);
  EXPECT_EQ((*second)->err, "");
  std::lock_guard lock(mu);
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_TRUE(handed[0].ends_with("OrvantaVPN.exe")) << handed[0];
  EXPECT_EQ(std::vector<std::string>(handed.begin() + 1, handed.end()),
            (std::vector<std::string>{"--hidden", "два слова", ""}));
}

// What the guard asked of Windows, with the answers a test chooses.
class RecordedGuard : public GuardCalls {
 public:
  HANDLE handle = nullptr;
  DWORD error = ERROR_SUCCESS;
  bool reachable = false;
  std::vector<std::string> calls;
  // The answers to the later asks for the guard, in turn; none left: the first answer again.
  std::vector<std::pair<HANDLE, DWORD>> later;
  bool asked = false;

  std::pair<HANDLE, DWORD> MakeMutex(const std::wstring& name) override {
    calls.push_back("create " + base::Narrow(name));
    if (!std::exchange(asked, true) || later.empty()) return {handle, error};
    auto next = later.front();
    later.erase(later.begin());
    return next;
  }
  void Close(HANDLE) override { calls.push_back("close"); }
  bool HandOver(const std::vector<std::string>& args) override {
    calls.push_back("hand over " + std::to_string(args.size()));
    return reachable;
  }
  void TellRunsElevated() override { calls.push_back("tell elevated"); }
  void Pause(DWORD ms) override { calls.push_back("pause " + std::to_string(ms)); }
};

// The running copy was started as administrator: its mutex's access list keeps a user's start out, which Windows
// reports as access denied with no handle. That is a running copy, never "no guard": a second copy would show a
// second icon and fight the first over the system proxy and autostart.
TEST(SingleInstance, AMutexOutOfReachIsARunningCopy) {
  HANDLE made = reinterpret_cast<HANDLE>(0x40);
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD error;
    bool reachable;
    std::vector<std::string> args;
    bool runs;
    std::vector<std::string> calls;
  } cases[] = {
      {"first copy", made, ERROR_SUCCESS, false, {"OrvantaVPN.exe"}, true, {"create app-sim"}},
      {"a copy runs",
       made,
       ERROR_ALREADY_EXISTS,
       true,
       {"OrvantaVPN.exe"},
       false,
       {"create app-sim", "hand over 1", "close"}},
      {"an elevated copy that hears us",
       nullptr,
       ERROR_ACCESS_DENIED,
       true,
       {"OrvantaVPN.exe"},
       false,
       {"create app-sim", "hand over 1"}},
      {"an elevated copy out of reach",
       nullptr,
       ERROR_ACCESS_DENIED,
       false,
       {"OrvantaVPN.exe"},
       false,
       {"create app-sim", "hand over 1", "tell elevated"}},
      {"the logon start beside it",
       nullptr,
       ERROR_ACCESS_DENIED,
       false,
       {"OrvantaVPN.exe", "--hidden"},
       false,
       {"create app-sim", "hand over 2"}},
      {"no mutex for another reason",
       nullptr,
       ERROR_INVALID_HANDLE,
       false,
       {"OrvantaVPN.exe"},
       true,
       {"create app-sim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedGuard calls;
    calls.handle = c.handle, calls.error = c.error, calls.reachable = c.reachable;
    auto guard = TakeGuard("app", c.args, calls);
    EXPECT_EQ(guard.has_value(), c.runs);
    if (guard) {
      EXPECT_EQ(*guard, c.handle);
    }
    EXPECT_EQ(guard.handedOver, !c.runs && c.reachable);
    EXPECT_EQ(calls.calls, c.calls);
  }
}

// A start in the last moments of an exit: the copy's loop has ended and it refuses the arguments while it still holds
// its guard. This start waits for the guard to be free and becomes the program, as a start during a quit is started
// after it.
TEST(SingleInstance, AStartAsACopyEndsRunsOnceItsGuardIsFree) {
  HANDLE made = reinterpret_cast<HANDLE>(0x40), mine = reinterpret_cast<HANDLE>(0x44);
  RecordedGuard calls;
  calls.handle = made, calls.error = ERROR_ALREADY_EXISTS, calls.reachable = false;
  calls.later = {{made, ERROR_ALREADY_EXISTS}, {mine, ERROR_SUCCESS}};
  auto guard = TakeGuard("app", {"OrvantaVPN.exe", "--hidden"}, calls);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(*guard, mine);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"create app-sim", "hand over 2", "close", "pause 100",
                                                   "create app-sim", "close", "pause 100", "create app-sim"}));

  // A copy that keeps its guard and never takes the arguments is given up on.
  RecordedGuard stuck;
  stuck.handle = made, stuck.error = ERROR_ALREADY_EXISTS, stuck.reachable = false;
  auto given = TakeGuard("app", {"OrvantaVPN.exe"}, stuck);
  EXPECT_FALSE(given.has_value());
  EXPECT_FALSE(given.handedOver);
  EXPECT_EQ(std::count(stuck.calls.begin(), stuck.calls.end(), "pause 100"), 200);
}

// A second start ends with 0 only when the running copy took its arguments: an uninstaller's --cleanup that an
// elevated or silent copy did not take fails, and says so, rather than leave the proxy and the autostart behind.
TEST(SingleInstance, ACleanupThatTheRunningCopyDidNotTakeFails) {
  const struct {
    std::vector<std::string> args;
    bool handedOver;
    int status;
  } cases[] = {
      {{"OrvantaVPN.exe", "--cleanup"}, true, 0},
      {{"OrvantaVPN.exe", "--cleanup"}, false, 1},
      {{"OrvantaVPN.exe"}, true, 0},
      {{"OrvantaVPN.exe", "--hidden"}, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondStartStatus(c.args, c.handedOver), c.status) << c.args.back() << " " << c.handedOver;
  }
  RecordedGuard elevated;
  elevated.handle = nullptr, elevated.error = ERROR_ACCESS_DENIED, elevated.reachable = false;
  auto guard = TakeGuard("app", {"OrvantaVPN.exe", "--cleanup"}, elevated);
  EXPECT_EQ(SecondStartStatus({"OrvantaVPN.exe", "--cleanup"}, guard.handedOver), 1);
}

}  // namespace
}  // namespace win32
