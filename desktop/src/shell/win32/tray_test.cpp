// The tray's calls to Windows as recorded: the menu as TrackPopupMenu asks to be opened, an icon that Explorer refused
// or lost added again, and a balloon reported shown only when the system took it.
#include <gtest/gtest.h>

#include <utility>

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

// Explorer as it answers for our icon: NIM_ADD is refused for an icon it has, and also when the call's wait runs out
// while Explorer goes on to add the icon (slow); NIM_MODIFY is taken only for an icon it has.
struct Explorer {
  bool has = false;
  bool slow = false;
  BOOL add() {
    if (has) return FALSE;
    has = true;
    return slow ? FALSE : TRUE;
  }
};

// Records the calls and answers NIM_ADD from a script (true: taken), or as an Explorer does; NIM_MODIFY is taken for
// an icon that was added.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<bool> adds;  // the answers to NIM_ADD, in turn; none left: refused
  Explorer explorer;
  bool scripted = true;

  TrayCalls calls_() {
    return {.notify = [this](DWORD m, NOTIFYICONDATAW*) -> BOOL {
              const char* name = m == NIM_ADD ? "add" : m == NIM_MODIFY ? "modify" : m == NIM_DELETE ? "delete" : "?";
              calls.push_back(name);
              if (m == NIM_MODIFY) return explorer.has;
              if (m == NIM_DELETE) return std::exchange(explorer.has, false);
              if (!scripted) return explorer.add();
              if (adds.empty()) return FALSE;
              bool taken = adds.front();
              adds.erase(adds.begin());
              explorer.has = explorer.has || taken;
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
  EXPECT_EQ(r.calls, (std::vector<std::string>{"add", "modify", "add", "modify", "add", "modify", "add", "delete"}));
}

// A slow Explorer at sign-in: the first NIM_ADD gives up while the icon is still added, and every later one is
// refused for the icon it has. NIM_MODIFY is taken, so the icon counts as shown and its changes and balloons go to it;
// after Explorer restarts without it, NIM_ADD is taken again.
TEST(TrayIcon, AnIconASlowExplorerAddedAfterAllIsShown) {
  Recorder r;
  r.scripted = false;
  r.explorer.slow = true;
  TrayIcon icon(r.calls_());
  NOTIFYICONDATAW d{};
  EXPECT_TRUE(icon.Add(d));
  EXPECT_FALSE(icon.missing());
  icon.Modify(d);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"add", "modify", "modify"}));

  r.explorer = Explorer{};  // restarted, without our icon
  icon.TaskbarCreated(d);
  EXPECT_TRUE(icon.shown());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"add", "modify", "modify", "add"}));
}

}  // namespace
}  // namespace win32
