// The tray's calls to Windows as recorded: the menu as TrackPopupMenu asks to be opened, an icon that Explorer refused
// or lost added again, and a balloon reported shown only when the system took it.
#include <gtest/gtest.h>

#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {
namespace {

// No icon of ours is in the tray here, as after Explorer restarted and before it took the icon again: the system
// refuses the balloon, and the caller hears of it (it writes "kvelo: уведомление не показано: ...").
TEST(Balloon, IsAFailureWhenTheIconIsNotThereOrTheSystemRefusesIt) {
  auto hidden = ShowBalloon(nullptr, false, "Сервер не отвечает", "Выбранный сервер не отвечает.");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "значка у часов нет");
  auto refused = ShowBalloon(nullptr, true, "Сервер не отвечает", "Выбранный сервер не отвечает.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Shell_NotifyIconW: уведомление не принято");
}

// Records the calls and answers NIM_ADD from a script (true: taken).
struct Recorder {
  std::vector<std::string> calls;
  std::vector<bool> adds;  // the answers to NIM_ADD, in turn; none left: refused

  TrayCalls calls_() {
    return {.notify = [this](DWORD m, NOTIFYICONDATAW*) -> BOOL {
              const char* name = m == NIM_ADD ? "add" : m == NIM_MODIFY ? "modify" : m == NIM_DELETE ? "delete" : "?";
              calls.push_back(name);
              if (m != NIM_ADD) return TRUE;
              if (adds.empty()) return FALSE;
              bool taken = adds.front();
              adds.erase(adds.begin());
              return taken;
            },
            .foreground = [this](HWND) { calls.push_back("foreground"); },
            .track = [this](HMENU, POINT, HWND) -> UINT {
              calls.push_back("track");
              return 3;
            },
            .post = [this](HWND, UINT m) { calls.push_back(m == WM_NULL ? "post WM_NULL" : "post ?"); }};
  }
};

TEST(TrayMenu, IsOpenedAsTheDocumentationAsks) {
  Recorder r;
  EXPECT_EQ(PopUpTrayMenu(nullptr, nullptr, POINT{12, 40}, r.calls_()), 3u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"foreground", "track", "post WM_NULL"}));
}

// Explorer busy at logon refuses the icon: the program goes on, its changes wait, the retry adds it; a restarted
// Explorer ("TaskbarCreated") gets it again; a hidden icon is never added back.
TEST(TrayIcon, ARefusedOrLostIconIsAddedAgain) {
  Recorder r;
  r.adds = {false, false, true, true};
  TrayIcon icon(r.calls_());
  NOTIFYICONDATAW d{};
  EXPECT_FALSE(icon.Add(d));
  EXPECT_TRUE(icon.missing());
  icon.Modify(d);  // waits for the icon
  icon.Retry(d);
  EXPECT_TRUE(icon.missing());
  icon.Retry(d);
  EXPECT_TRUE(icon.shown());
  EXPECT_FALSE(icon.missing());
  icon.Retry(d);  // shown: nothing
  icon.Modify(d);
  icon.TaskbarCreated(d);
  EXPECT_TRUE(icon.shown());
  icon.Delete(d);
  icon.TaskbarCreated(d);
  icon.Retry(d);
  EXPECT_FALSE(icon.missing());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"add", "add", "add", "modify", "add", "delete"}));
}

}  // namespace
}  // namespace win32
