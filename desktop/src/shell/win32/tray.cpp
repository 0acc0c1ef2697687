// The tray: its icon made from the core's pixels, its tooltip, its menu, balloon notifications, and the icon added
// again when Explorer refused it or restarted.
#include <windows.h>

#include <shellapi.h>

#include "desktop/src/shell/complain.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {

namespace {

constexpr UINT kTrayId = 1;

HICON iconOf(const shell::Rgba& img) {
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(h);
  h.bV5Width = static_cast<LONG>(img.width);
  h.bV5Height = -static_cast<LONG>(img.height);
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    out[i] = img.pixels[i + 2], out[i + 1] = img.pixels[i + 1], out[i + 2] = img.pixels[i],
    out[i + 3] = img.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(img.width), static_cast<int>(img.height), 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

}  // namespace

TrayCalls WindowsTrayCalls() {
  return {.notify = [](DWORD m, NOTIFYICONDATAW* d) { return Shell_NotifyIconW(m, d); },
          .foreground = [](HWND w) { SetForegroundWindow(w); },
          .track =
              [](HMENU menu, POINT at, HWND owner) {
                return static_cast<UINT>(
                    TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, owner, nullptr));
              },
          .post = [](HWND w, UINT m) { PostMessageW(w, m, 0, 0); }};
}

UINT PopUpTrayMenu(HWND owner, HMENU menu, POINT at, const TrayCalls& calls) {
  calls.foreground(owner);
  UINT picked = calls.track(menu, at, owner);
  calls.post(owner, WM_NULL);
  return picked;
}

// Shell_NotifyIconW gives up after its own wait while a slow Explorer may still add the icon, and then refuses every
// NIM_ADD for the icon it has: a refused add is followed by NIM_MODIFY, whose success means the icon is there (and
// takes the current look and tooltip).
bool TrayIcon::put(NOTIFYICONDATAW& data) {
  if (calls_.notify(NIM_ADD, &data) != FALSE) return true;
  return calls_.notify(NIM_MODIFY, &data) != FALSE;
}

bool TrayIcon::Add(NOTIFYICONDATAW data) {
  wanted_ = true;
  shown_ = put(data);
  return shown_;
}

void TrayIcon::Retry(NOTIFYICONDATAW data) {
  if (missing()) shown_ = put(data);
}

void TrayIcon::TaskbarCreated(NOTIFYICONDATAW data) {
  if (!wanted_) return;
  shown_ = false;
  shown_ = put(data);
}

void TrayIcon::Modify(NOTIFYICONDATAW data) {
  if (shown_) calls_.notify(NIM_MODIFY, &data);
}

void TrayIcon::Delete(NOTIFYICONDATAW data) {
  if (shown_) calls_.notify(NIM_DELETE, &data);
  wanted_ = shown_ = false;
}

Status Win32Shell::SetTrayIcon(const shell::Rgba& icon) {
  Post([this, icon] {
    HICON h = iconOf(icon);
    if (h == nullptr) return;
    if (trayIcon_ != nullptr) DestroyIcon(trayIcon_);
    trayIcon_ = h;
    updateTray(NIF_ICON);
  });
  return base::Ok();
}

Status Win32Shell::SetTrayTooltip(const std::string& text) {
  Post([this, text] {
    tooltip_ = wide(text);
    updateTray(NIF_TIP | NIF_SHOWTIP);
  });
  return base::Ok();
}

Status Win32Shell::SetMenuItem(const std::string& id, const std::string& text, bool enabled) {
  Post([this, id, text, enabled] {
    for (size_t i = 0; i < tray_.menu.size(); ++i) {
      if (tray_.menu[i].id != id) continue;
      tray_.menu[i].text = text;
      tray_.menu[i].enabled = enabled;
    }
  });
  return base::Ok();
}

Status Win32Shell::HideTray() {
  return onLoop([&] {
    icon_.Delete(trayData(0));
    KillTimer(instance_, kTrayRetryTimer);
    return base::Ok();
  });
}

Status ShowBalloon(HWND owner, bool iconShown, const std::string& title, const std::string& body) {
  if (!iconShown) return base::Fail("значка у часов нет");
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = owner;
  d.uID = kTrayId;
  d.uFlags = NIF_INFO;
  wcsncpy(d.szInfoTitle, wide(title).c_str(), ARRAYSIZE(d.szInfoTitle) - 1);
  wcsncpy(d.szInfo, wide(body).c_str(), ARRAYSIZE(d.szInfo) - 1);
  d.dwInfoFlags = NIIF_INFO;
  // Refused, for one, while Explorer restarts and before it has taken the icon again.
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return base::Fail("Shell_NotifyIconW: уведомление не принято");
  return base::Ok();
}

// Waits for the loop, which owns the icon: the caller learns whether the balloon was taken.
Status Win32Shell::Notify(const std::string& title, const std::string& body) {
  return onLoop([&] { return ShowBalloon(instance_, icon_.shown(), title, body); });
}

void Win32Shell::onTrayEvent(LPARAM lp) {
  UINT event = LOWORD(lp);
  if (event == WM_LBUTTONUP && tray_.onLeftClick) tray_.onLeftClick();
  if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) showMenu();
}

// Explorer restarted: the icon is added again.
void Win32Shell::restoreTray() {
  icon_.TaskbarCreated(trayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  if (icon_.missing()) SetTimer(instance_, kTrayRetryTimer, kTrayRetryMs, nullptr);
  if (icon_.shown() && tray_.onShown) tray_.onShown();
}

void Win32Shell::retryTray() {
  bool wasMissing = icon_.missing();
  icon_.Retry(trayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  if (icon_.missing()) return;
  KillTimer(instance_, kTrayRetryTimer);
  if (wasMissing && tray_.onShown) tray_.onShown();
}

NOTIFYICONDATAW Win32Shell::trayData(UINT flags) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = instance_;
  d.uID = kTrayId;
  d.uFlags = flags;
  d.uCallbackMessage = kTrayMessage;
  d.hIcon = trayIcon_ != nullptr ? trayIcon_ : LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  wcsncpy(d.szTip, tooltip_.c_str(), ARRAYSIZE(d.szTip) - 1);
  return d;
}

Status Win32Shell::createTray(shell::TrayOptions options) {
  tray_ = std::move(options);
  tooltip_ = wide(tray_.tooltip);
  if (tray_.icon) trayIcon_ = iconOf(*tray_.icon);
  // Explorer busy at logon, or not there yet, refuses the icon: the program runs all the same, and the icon comes
  // with the retry timer or with "TaskbarCreated". Ending here would leave an autostart copy silently gone.
  if (!icon_.Add(trayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP))) {
    shell::Complain("значок у часов пока не добавлен, пробуем ещё");
    SetTimer(instance_, kTrayRetryTimer, kTrayRetryMs, nullptr);
  }
  return base::Ok();
}

void Win32Shell::updateTray(UINT flags) { icon_.Modify(trayData(flags)); }

void Win32Shell::showMenu() {
  HMENU menu = CreatePopupMenu();
  for (size_t i = 0; i < tray_.menu.size(); ++i) {
    const auto& item = tray_.menu[i];
    if (item.id.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1, wide(item.text).c_str());
    }
  }
  POINT at{};
  GetCursorPos(&at);
  UINT picked = PopUpTrayMenu(instance_, menu, at, WindowsTrayCalls());
  DestroyMenu(menu);
  if (picked > 0 && picked <= tray_.menu.size() && tray_.onMenu) tray_.onMenu(tray_.menu[picked - 1].id);
}

}  // namespace win32
