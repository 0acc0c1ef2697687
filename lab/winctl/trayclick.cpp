// Picks an item of the desktop program's tray menu as a user does, for the lab's scripts under Wine: the right-click
// notice that the shell sends to the program's tray window, then the keys that move down to the item and choose it.
//   trayclick N   the menu's Nth item (1: the first)
// Exit 0 once the keys were sent to an open menu, 2 when the program or its menu did not appear.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The desktop program's hidden instance window, which owns the tray icon, and the icon's notice.
constexpr wchar_t kInstanceClass[] = L"OrvantaVPN.instance";
constexpr UINT kTrayMessage = WM_APP + 2;

template <typename F>
HWND waitFor(F find) {
  for (int i = 0; i < 100; ++i) {
    if (HWND h = find()) return h;
    Sleep(100);
  }
  return nullptr;
}

void key(HWND menu, WPARAM vk) {
  PostMessageW(menu, WM_KEYDOWN, vk, 1);
  PostMessageW(menu, WM_KEYUP, vk, 0xC0000001);
}

}  // namespace

int main(int argc, char** argv) {
  int item = argc == 2 ? std::atoi(argv[1]) : 0;
  if (item < 1) {
    std::fprintf(stderr, "usage: trayclick N\n");
    return 2;
  }
  HWND owner = waitFor([] { return FindWindowW(kInstanceClass, nullptr); });
  if (owner == nullptr) {
    std::fprintf(stderr, "trayclick: the desktop program's tray window is not there\n");
    return 2;
  }
  PostMessageW(owner, kTrayMessage, 1, WM_RBUTTONUP);
  // The menu is the system's popup-menu window class.
  HWND menu = waitFor([] { return FindWindowW(L"#32768", nullptr); });
  if (menu == nullptr) {
    std::fprintf(stderr, "trayclick: the tray menu did not open\n");
    return 2;
  }
  for (int i = 0; i < item; ++i) key(menu, VK_DOWN);
  key(menu, VK_RETURN);
  return 0;
}
