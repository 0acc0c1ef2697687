// The Win32 shell's class, shared by the files of this folder: the loop and window (win32.cpp), the web view's
// hosting (view.cpp), the tray (tray.cpp) and the single-instance guard (instance.cpp).
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "base/json/record.hpp"
#include "base/utf16.hpp"
#include "desktop/src/shell/page.hpp"
#include "desktop/src/shell/win32/com.hpp"
#include "desktop/src/shell/win32/webview2.hpp"
#include "desktop/src/shell/win32/win32.hpp"
#include "os/files/files.hpp"

namespace win32 {

constexpr wchar_t kInstanceClass[] = L"OrvantaVPN.instance";
constexpr UINT kPosted = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT_PTR kViewRetryTimer = 1;  // the window's timer that makes a failed view again
constexpr UINT_PTR kTrayRetryTimer = 2;  // the instance window's timer that adds a refused tray icon again
constexpr UINT kTrayRetryMs = 2000;

inline std::wstring wide(std::string_view s) { return base::Wide(s); }

// What the single-instance guard asks of Windows; a test gives its own and reads what was asked.
class GuardCalls {
 public:
  virtual ~GuardCalls() = default;
  // CreateMutexW of the name, not owned, and GetLastError right after it.
  virtual std::pair<HANDLE, DWORD> MakeMutex(const std::wstring& name) = 0;
  virtual void Close(HANDLE h) = 0;
  // Hands this start's arguments to the running copy's instance window; false when it cannot be reached.
  virtual bool HandOver(const std::vector<std::string>& args) = 0;
  // Tells the user that the running copy runs as administrator, out of this start's reach.
  virtual void TellRunsElevated() = 0;
  // Waits before the guard is asked for again.
  virtual void Pause(DWORD ms) = 0;
};
GuardCalls& WindowsGuardCalls();

// Takes the session's single-instance guard, held until ReleaseGuard. None when another copy holds it: that copy has
// then been handed this start's arguments (the program first), or, when the copy runs as administrator and cannot
// hear this start, a start that would bring the window up tells the user so. A copy that refuses the arguments (it is
// ending) is waited for: once its guard is free this start takes it. A guard the system could not make for another
// reason is null, and the program runs without.
//
// What a start found: the guard to hold when this start is the program; otherwise whether the running copy took this
// start's arguments.
struct Guard {
  std::optional<HANDLE> handle;
  bool handedOver = false;

  bool has_value() const { return handle.has_value(); }
  explicit operator bool() const { return handle.has_value(); }
  HANDLE operator*() const { return *handle; }
};
Guard TakeGuard(const std::string& appId, const std::vector<std::string>& args, GuardCalls& calls);
Guard TakeGuard(const std::string& appId);
void ReleaseGuard(HANDLE guard);

// The exit status of a start that did not become the program: 0 when the running copy took its arguments, else 1.
// A --cleanup that the running copy did not take (one that runs as administrator, or gave no answer) says on
// standard output what was left undone: an uninstaller must not take it for done.
int SecondStartStatus(const std::vector<std::string>& args, bool handedOver);
int SecondStartStatus(const Guard& guard);

// Shows a balloon on the program's tray icon; fails when the icon is not shown or the system does not take it.
Status ShowBalloon(HWND owner, bool iconShown, const std::string& title, const std::string& body);

// The tray's calls to Windows; a test gives its own and reads what was asked.
struct TrayCalls {
  std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)> notify;  // Shell_NotifyIconW
  std::function<void(HWND owner)> foreground;                        // SetForegroundWindow
  // TrackPopupMenu at the point, returning the picked command (TPM_RETURNCMD | TPM_RIGHTBUTTON).
  std::function<UINT(HMENU menu, POINT at, HWND owner)> track;
  std::function<void(HWND owner, UINT message)> post;  // PostMessageW without parameters
};
TrayCalls WindowsTrayCalls();

// Opens the tray menu and gives the picked command (0: none). As TrackPopupMenu's documentation asks, the owner
// comes to the foreground first, so that a click elsewhere closes the menu, and a WM_NULL is posted after it, without
// which every other menu flashes and closes at once.
UINT PopUpTrayMenu(HWND owner, HMENU menu, POINT at, const TrayCalls& calls);

// The icon's place in the tray. Explorer may refuse to add it (busy at logon, or not started yet) and loses it when
// it restarts: the icon stays wanted, is added again on the retry timer while it is missing and at every
// "TaskbarCreated", and its changes wait meanwhile.
class TrayIcon {
 public:
  explicit TrayIcon(TrayCalls calls) : calls_(std::move(calls)) {}

  // Asks for the icon; whether it is in the tray now.
  bool Add(NOTIFYICONDATAW data);
  // The retry timer: adds the icon when it is wanted and missing.
  void Retry(NOTIFYICONDATAW data);
  // Explorer made its taskbar anew, without our icon.
  void TaskbarCreated(NOTIFYICONDATAW data);
  // Changes a shown icon; one that is missing takes the change when it is added.
  void Modify(NOTIFYICONDATAW data);
  void Delete(NOTIFYICONDATAW data);

  bool shown() const { return shown_; }
  // Wanted and missing: the retry timer should run.
  bool missing() const { return wanted_ && !shown_; }

 private:
  bool put(NOTIFYICONDATAW& data);

  TrayCalls calls_;
  bool wanted_ = false, shown_ = false;
};

class Win32Shell : public shell::Shell {
 public:
  explicit Win32Shell(const Options& options) : options_(options) {}
  void Bind(shell::Handlers handlers) { handlers_ = std::move(handlers); }

  int Run();

  // Work posted once the loop has ended is dropped: nothing would run it.
  void Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (loopEnded_) return;
      posted_.push_back(std::move(fn));
    }
    PostMessageW(instance_, kPosted, 0, 0);
  }
  bool HasWindow() override {
    return onLoop([&] { return window_ != nullptr; });
  }
  Status OpenWindow() override {
    return onLoop([&] { return createWindow(); });
  }
  Status ShowWindow() override {
    return windowCall([&] { ::ShowWindow(window_, SW_SHOW); });
  }
  Status UnminimizeWindow() override {
    return windowCall([&] {
      if (IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
    });
  }
  Status FocusWindow() override {
    return windowCall([&] { SetForegroundWindow(window_); });
  }
  Status HideWindow() override {
    return windowCall([&] { ::ShowWindow(window_, SW_HIDE); });
  }
  Result<bool> WindowVisible() override {
    return onLoop([&] { return window_ != nullptr && IsWindowVisible(window_); });
  }
  Result<bool> WindowMinimized() override {
    return onLoop([&] { return window_ != nullptr && IsIconic(window_); });
  }
  Result<bool> WindowFocused() override {
    return onLoop([&] { return window_ != nullptr && GetForegroundWindow() == window_; });
  }
  uintptr_t NativeWindow() override {
    return onLoop([&] { return reinterpret_cast<uintptr_t>(window_); });
  }
  Status Emit(const std::string& event, const json::Value& payload) override {
    // Posted, never sent: the caller may hold locks that the loop takes.
    Post([this, text = shell::EncodeEvent(event, payload)] { deliver(text); });
    return base::Ok();
  }
  Status CreateTray(shell::TrayOptions options) override {
    return onLoop([&] { return createTray(std::move(options)); });
  }
  Status SetTrayIcon(const shell::Rgba& icon) override;
  Status SetTrayTooltip(const std::string& text) override;
  Status SetMenuItem(const std::string& id, const std::string& text, bool enabled) override;
  Status HideTray() override;
  Status Notify(const std::string& title, const std::string& body) override;
  void OpenFile(const shell::FileDialog& dialog, std::function<void(shell::DialogAnswer)> answer) override {
    fileDialog(dialog, false, std::move(answer));
  }
  void SaveFile(const shell::FileDialog& dialog, std::function<void(shell::DialogAnswer)> answer) override {
    fileDialog(dialog, true, std::move(answer));
  }
  Status OpenUrl(const std::string& url) override {
    auto r =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return base::Fail("ShellExecuteW: " + std::to_string(r));
    return base::Ok();
  }
  Result<std::string> DataDir() override {
    auto local = files::LocalAppDataDir();
    if (!local) return base::Fail(local.error());
    return files::Join(*local, options_.appId);
  }
  void Exit(int code) override {
    Post([this, code] {
      if (!handlers_.onRunEvent(*this, shell::RunEvent::kExitRequestedWithCode)) return;
      exitCode_ = code;
      PostQuitMessage(code);
    });
  }

 private:
  // Runs fn on the loop and waits for it; on the loop itself, at once. Once the loop has ended the answer is at once
  // a failure (false, null) without running fn: a caller on another thread must never wait for a loop that is gone.
  template <typename F>
  auto onLoop(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (GetCurrentThreadId() == loopThread_) return fn();
    std::promise<R> done;
    auto future = done.get_future();
    {
      std::lock_guard lock(mu_);
      if (loopEnded_) {
        if constexpr (requires { typename R::error_type; }) {
          return base::Fail("окно программы уже закрыто");
        } else {
          return R{};
        }
      }
      posted_.push_back([&] { done.set_value(fn()); });
    }
    PostMessageW(instance_, kPosted, 0, 0);
    return future.get();
  }
  // Marks the loop ended and runs what was posted before, so that no caller keeps waiting for it.
  void endLoop();
  template <typename F>
  Status windowCall(F fn) {
    return onLoop([&]() -> Status {
      if (window_ == nullptr) return base::Fail("окна нет");
      fn();
      return base::Ok();
    });
  }

  static LRESULT CALLBACK instanceProc(HWND w, UINT m, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK windowProc(HWND w, UINT m, WPARAM wp, LPARAM lp);
  LRESULT onInstance(UINT m, WPARAM wp, LPARAM lp);
  LRESULT onWindow(HWND w, UINT m, WPARAM wp, LPARAM lp);
  LRESULT onHandOver(LPARAM lp);
  void onTrayEvent(LPARAM lp);
  void restoreTray();
  void retryTray();

  Status createWindow();
  void createView();
  void onController(wv2::Controller* controller);
  // A view that did not come up: made again a little later, or the user is told.
  void viewFailed(const std::string& what, HRESULT hr);
  void closeView();
  void deliver(const std::string& text);
  void windowOp(shell::WindowOp op);
  void serve(wv2::WebResourceRequestedEventArgs* args);
  Status createTray(shell::TrayOptions options);
  NOTIFYICONDATAW trayData(UINT flags);
  void updateTray(UINT flags);
  void showMenu();
  void fileDialog(const shell::FileDialog& dialog, bool save, std::function<void(shell::DialogAnswer)> answer);
  void resize();

  Options options_;
  shell::Handlers handlers_;
  std::unique_ptr<shell::Bridge> bridge_;
  DWORD loopThread_ = 0;
  HWND instance_ = nullptr;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  int exitCode_ = 0;

  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  bool loopEnded_ = false;  // under mu_

  int viewTries_ = 0;  // failed creations of the window's view in a row
  Ref<wv2::Environment> environment_;
  Ref<wv2::Controller> controller_;
  Ref<wv2::Core> core_;

  shell::TrayOptions tray_;
  HICON trayIcon_ = nullptr;
  std::wstring tooltip_;
  TrayIcon icon_{WindowsTrayCalls()};
};

}  // namespace win32
