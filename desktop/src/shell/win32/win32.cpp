// The Win32 shell's core: the message loop and the work posted to it, the frameless window, the desktop's services
// (file dialogs, links, the data folder) and Run.
#include <windows.h>

#include <commdlg.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/task.hpp"
#include "desktop/src/shell/complain.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"OrvantaVPN.main";

Win32Shell* self = nullptr;  // the one shell of the process, for the window procedures

}  // namespace

LRESULT CALLBACK Win32Shell::instanceProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (self != nullptr && w == self->instance_) return self->onInstance(m, wp, lp);
  return DefWindowProcW(w, m, wp, lp);
}

LRESULT CALLBACK Win32Shell::windowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (self != nullptr) return self->onWindow(w, m, wp, lp);
  return DefWindowProcW(w, m, wp, lp);
}

LRESULT Win32Shell::onInstance(UINT m, WPARAM wp, LPARAM lp) {
  if (m == kPosted) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return 0;
  }
  if (m == WM_COPYDATA) return onHandOver(lp);
  if (m == kTrayMessage) {
    onTrayEvent(lp);
    return 0;
  }
  if (m == taskbarCreated_ && taskbarCreated_ != 0) {
    restoreTray();
    return 0;
  }
  if (m == WM_TIMER && wp == kTrayRetryTimer) {
    retryTray();
    return 0;
  }
  return DefWindowProcW(instance_, m, wp, lp);
}

LRESULT Win32Shell::onWindow(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCALCSIZE:
      if (wp) return 0;  // frameless: the client area is the whole window
      break;
    case WM_SIZE:
      if (controller_) {
        controller_->put_IsVisible(wp != SIZE_MINIMIZED);
        resize();
      }
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(0);
      return 0;
    case WM_DPICHANGED: {
      auto* r = reinterpret_cast<RECT*>(lp);
      SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_TIMER:
      if (wp != kViewRetryTimer) break;
      KillTimer(w, kViewRetryTimer);
      if (!controller_) createView();
      return 0;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_DESTROY:
      closeView();
      window_ = nullptr;
      // The last window closed: the core decides whether the program goes on.
      if (handlers_.onRunEvent(*this, shell::RunEvent::kExitRequested)) PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

int Win32Shell::Run() {
  loopThread_ = GetCurrentThreadId();
  self = this;
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW ic{sizeof(ic)};
  ic.lpfnWndProc = instanceProc;
  ic.hInstance = module;
  ic.lpszClassName = kInstanceClass;
  RegisterClassExW(&ic);
  instance_ = CreateWindowExW(0, kInstanceClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (instance_ == nullptr) return 1;
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer runs with the user's own rights: a copy started as administrator hears its restart only when it lets
  // that one message in, or its icon would be gone for good after the restart.
  if (taskbarCreated_ != 0) ChangeWindowMessageFilterEx(instance_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  // A second start's arguments (WM_COPYDATA, which can end the program) keep Windows' own filter: no process of a
  // lower integrity can send them.

  WNDCLASSEXW wc{sizeof(wc)};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
  RegisterClassExW(&wc);

  bridge_ = std::make_unique<shell::Bridge>(
      *this, handlers_.dispatch, [this](shell::WindowOp op) { windowOp(op); },
      [this](const std::string& text) { deliver(text); });

  if (auto st = handlers_.setup(*this); !st) {
    shell::Complain("приложение не запустилось: " + st.error().Message());
    return 1;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  endLoop();
  handlers_.onRunEvent(*this, shell::RunEvent::kExit);
  // A start after ours must not find this copy's window while its guard is gone.
  DestroyWindow(instance_);
  return exitCode_;
}

void Win32Shell::endLoop() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    loopEnded_ = true;
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
}

Status Win32Shell::createWindow() {
  if (window_ != nullptr) return base::Ok();
  // Logical size at the monitor's scale, shrunk to the work area, centred.
  UINT dpi = GetDpiForSystem();
  int w = MulDiv(options_.width, static_cast<int>(dpi), 96), h = MulDiv(options_.height, static_cast<int>(dpi), 96);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  w = std::min<int>(w, work.right - work.left);
  h = std::min<int>(h, work.bottom - work.top);
  int x = work.left + (work.right - work.left - w) / 2, y = work.top + (work.bottom - work.top - h) / 2;
  window_ = CreateWindowExW(0, kWindowClass, wide(options_.title).c_str(),
                            WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y, w, h, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return base::Fail("CreateWindowExW: " + std::to_string(GetLastError()));
  MARGINS margins{1, 1, 1, 1};
  DwmExtendFrameIntoClientArea(window_, &margins);
  BOOL dark = TRUE;
  DwmSetWindowAttribute(window_, 20, &dark, sizeof(dark));
  SetWindowPos(window_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
  ::ShowWindow(window_, SW_SHOW);
  viewTries_ = 0;
  createView();
  return base::Ok();
}

void Win32Shell::windowOp(shell::WindowOp op) {
  if (window_ == nullptr) return;
  switch (op) {
    case shell::WindowOp::kMinimize: ::ShowWindow(window_, SW_MINIMIZE); break;
    case shell::WindowOp::kClose: PostMessageW(window_, WM_CLOSE, 0, 0); break;
    case shell::WindowOp::kDrag:
      // The view's child window holds the mouse: the drag is started as if on the caption.
      ReleaseCapture();
      PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      break;
  }
}

void Win32Shell::fileDialog(const shell::FileDialog& dialog, bool save,
                            std::function<void(shell::DialogAnswer)> answer) {
  HWND owner = onLoop([&] { return window_; });
  base::Detach("file dialog", [dialog, save, answer = std::move(answer), owner] {
    std::wstring filter = wide(dialog.filterName) + L'\0' + L"*." + wide(dialog.extension) + L'\0' + L'\0';
    std::wstring title = wide(dialog.title), folder = wide(dialog.folder), ext = wide(dialog.extension);
    std::vector<wchar_t> file(32768, L'\0');
    std::wstring suggested = wide(dialog.suggestedName);
    std::copy(suggested.begin(), suggested.end(), file.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrDefExt = ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    // The dialog is a COM client of the shell: its thread gets an apartment of its own.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) {
      // Cancelled, or the dialog failed: either way nothing was chosen.
      answer({CommDlgExtendedError() != 0, std::nullopt});
      return;
    }
    answer({false, base::Narrow(file.data())});
  });
}

int Run(const Options& options, const std::function<shell::Handlers(shell::Shell&)>& bind) {
  auto guard = TakeGuard(options.appId);
  if (!guard) return SecondStartStatus(guard);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"FF000000");
  for (auto name : {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                    L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
  Win32Shell shell(options);
  shell.Bind(bind(shell));
  int code = shell.Run();
  CoUninitialize();
  ReleaseGuard(*guard);
  return code;
}

}  // namespace win32
