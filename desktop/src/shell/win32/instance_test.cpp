// The single-instance guard between two real starts of the program: the running copy is this test, on the shell as
// the program runs it; the second start is the program itself, started beside the test.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/product.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"
#include "lab/testing/messages.hpp"
#include "os/proc/proc.hpp"

namespace win32 {
namespace {

using namespace std::chrono_literals;

std::string programPath() { return files::Join(files::DirName(*files::ModulePath()), "OrvantaVPN.exe"); }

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
  // The first copy makes its window a while after the second start began to look for it.
  std::this_thread::sleep_for(500ms);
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

}  // namespace
}  // namespace win32
