// The Win32 shell: the guard, the message loop, the window with its web view, the tray and the desktop's services.
#include <windows.h>

#include <commdlg.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/json/record.hpp"
#include "base/utf16.hpp"
#include "desktop/src/shell/complain.hpp"
#include "desktop/src/shell/page.hpp"
#include "desktop/src/shell/win32/com.hpp"
#include "desktop/src/shell/win32/loader.hpp"
#include "desktop/src/shell/win32/webview2.hpp"
#include "desktop/src/shell/win32/win32.hpp"
#include "os/files/files.hpp"

namespace win32 {

namespace {

constexpr wchar_t kInstanceClass[] = L"OrvantaVPN.instance";
constexpr wchar_t kWindowClass[] = L"OrvantaVPN.main";
constexpr UINT kPosted = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kTrayId = 1;
constexpr ULONG_PTR kArgsCopy = 0x6B76;  // "kv": a second start's arguments

std::wstring wide(std::string_view s) { return base::Wide(s); }
std::string takeString(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = base::Narrow(s);
  CoTaskMemFree(s);
  return out;
}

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

class Win32Shell : public shell::Shell {
 public:
  explicit Win32Shell(const Options& options) : options_(options) {}
  void Bind(shell::Handlers handlers) { handlers_ = std::move(handlers); }

  int Run();

  void Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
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
  Status SetTrayIcon(const shell::Rgba& icon) override {
    Post([this, icon] {
      HICON h = iconOf(icon);
      if (h == nullptr) return;
      if (trayIcon_ != nullptr) DestroyIcon(trayIcon_);
      trayIcon_ = h;
      updateTray(NIF_ICON);
    });
    return base::Ok();
  }
  Status SetTrayTooltip(const std::string& text) override {
    Post([this, text] {
      tooltip_ = wide(text);
      updateTray(NIF_TIP | NIF_SHOWTIP);
    });
    return base::Ok();
  }
  Status SetMenuItem(const std::string& id, const std::string& text, bool enabled) override {
    Post([this, id, text, enabled] {
      for (size_t i = 0; i < tray_.menu.size(); ++i) {
        if (tray_.menu[i].id != id) continue;
        tray_.menu[i].text = text;
        tray_.menu[i].enabled = enabled;
      }
    });
    return base::Ok();
  }
  Status HideTray() override {
    return onLoop([&] {
      NOTIFYICONDATAW d = trayData(0);
      Shell_NotifyIconW(NIM_DELETE, &d);
      trayShown_ = false;
      return base::Ok();
    });
  }
  Status Notify(const std::string& title, const std::string& body) override {
    Post([this, title, body] {
      NOTIFYICONDATAW d = trayData(NIF_INFO);
      wcsncpy(d.szInfoTitle, wide(title).c_str(), ARRAYSIZE(d.szInfoTitle) - 1);
      wcsncpy(d.szInfo, wide(body).c_str(), ARRAYSIZE(d.szInfo) - 1);
      d.dwInfoFlags = NIIF_INFO;
      Shell_NotifyIconW(NIM_MODIFY, &d);
    });
    return base::Ok();
  }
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
  // Runs fn on the loop and waits for it; on the loop itself, at once.
  template <typename F>
  auto onLoop(F fn) -> decltype(fn()) {
    if (GetCurrentThreadId() == loopThread_) return fn();
    std::promise<decltype(fn())> done;
    auto future = done.get_future();
    Post([&] { done.set_value(fn()); });
    return future.get();
  }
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

  Status createWindow();
  void createView();
  void onController(wv2::Controller* controller);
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

  Ref<wv2::Environment> environment_;
  Ref<wv2::Controller> controller_;
  Ref<wv2::Core> core_;

  shell::TrayOptions tray_;
  HICON trayIcon_ = nullptr;
  std::wstring tooltip_;
  bool trayShown_ = false;
};

Win32Shell* self = nullptr;  // the one shell of the process, for the window procedures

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
  if (m == WM_COPYDATA) {
    auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (data == nullptr || data->dwData != kArgsCopy) return FALSE;
    std::string joined(static_cast<const char*>(data->lpData), data->cbData);
    std::vector<std::string> args;
    for (size_t at = 0; at <= joined.size();) {
      size_t end = joined.find('\0', at);
      if (end == std::string::npos) end = joined.size();
      if (end > at || at < joined.size()) args.push_back(joined.substr(at, end - at));
      at = end + 1;
    }
    handlers_.onSecondInstance(args);
    return TRUE;
  }
  if (m == kTrayMessage) {
    UINT event = LOWORD(lp);
    if (event == WM_LBUTTONUP && tray_.onLeftClick) tray_.onLeftClick();
    if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) showMenu();
    return 0;
  }
  if (m == taskbarCreated_ && taskbarCreated_ != 0) {
    // Explorer restarted: the icon is added again.
    if (trayShown_) {
      NOTIFYICONDATAW d = trayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
      Shell_NotifyIconW(NIM_ADD, &d);
    }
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
  ChangeWindowMessageFilterEx(instance_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);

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
      [this](std::string text) { Post([this, text = std::move(text)] { deliver(text); }); });

  if (auto st = handlers_.setup(*this); !st) {
    shell::Complain("приложение не запустилось: " + st.error().Message());
    return 1;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  handlers_.onRunEvent(*this, shell::RunEvent::kExit);
  return exitCode_;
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
  createView();
  return base::Ok();
}

void Win32Shell::createView() {
  auto started = CreateEnvironment(
      DataDir().value_or("") + "\\webview",
      Handler<HRESULT, IUnknown*>::Make(wv2::kEnvironmentCompleted, [this](HRESULT hr, IUnknown* result) -> HRESULT {
        if (FAILED(hr) || result == nullptr || window_ == nullptr) {
          shell::Complain("окно: среда WebView2 не создалась: " + std::to_string(static_cast<uint32_t>(hr)));
          return S_OK;
        }
        Ref<IUnknown> borrowed(result);
        result->AddRef();
        environment_ = borrowed.As<wv2::Environment>(wv2::kEnvironment);
        if (!environment_) return S_OK;
        environment_->CreateCoreWebView2Controller(
            window_, Handler<HRESULT, wv2::Controller*>::Make(wv2::kControllerCompleted,
                                                              [this](HRESULT chr, wv2::Controller* c) -> HRESULT {
                                                                if (SUCCEEDED(chr) && c != nullptr) onController(c);
                                                                return S_OK;
                                                              }));
        return S_OK;
      }));
  if (!started) {
    MessageBoxW(window_,
                L"Для окна Orvanta VPN нужен компонент Microsoft Edge WebView2. Установите его с сайта Microsoft и "
                L"запустите Orvanta VPN снова.",
                wide(options_.title).c_str(), MB_OK | MB_ICONWARNING);
  }
}

void Win32Shell::onController(wv2::Controller* c) {
  c->AddRef();
  controller_ = Ref<wv2::Controller>(c);
  if (auto c2 = controller_.As<wv2::Controller2>(wv2::kController2)) c2->put_DefaultBackgroundColor({255, 0, 0, 0});
  resize();
  controller_->get_CoreWebView2(core_.put());
  if (!core_) return;
  Ref<wv2::Settings> settings;
  if (SUCCEEDED(core_->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    if (auto s3 = settings.As<wv2::Settings3>(wv2::kSettings3)) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto s4 = settings.As<wv2::Settings4>(wv2::kSettings4)) {
      s4->put_IsPasswordAutosaveEnabled(FALSE);
      s4->put_IsGeneralAutofillEnabled(FALSE);
    }
    if (auto s5 = settings.As<wv2::Settings5>(wv2::kSettings5)) s5->put_IsPinchZoomEnabled(FALSE);
    if (auto s6 = settings.As<wv2::Settings6>(wv2::kSettings6)) s6->put_IsSwipeNavigationEnabled(FALSE);
  }
  wv2::Token token{};
  core_->add_WebMessageReceived(Handler<wv2::Core*, wv2::WebMessageReceivedEventArgs*>::Make(
                                    wv2::kWebMessageReceived,
                                    [this](wv2::Core*, wv2::WebMessageReceivedEventArgs* a) -> HRESULT {
                                      LPWSTR source = nullptr, text = nullptr;
                                      a->get_Source(&source);
                                      std::string from = takeString(source);
                                      if (FAILED(a->TryGetWebMessageAsString(&text)))
                                        return S_OK;  // not a string: not one of ours
                                      std::string message = takeString(text);
                                      // Handled after the callback returns: callbacks never nest.
                                      Post([this, from, message] {
                                        if (auto st = bridge_->Receive(from, message); !st)
                                          shell::Complain(st.error().Message());
                                      });
                                      return S_OK;
                                    }),
                                &token);
  core_->add_WebResourceRequested(Handler<wv2::Core*, wv2::WebResourceRequestedEventArgs*>::Make(
                                      wv2::kWebResourceRequested,
                                      [this](wv2::Core*, wv2::WebResourceRequestedEventArgs* a) -> HRESULT {
                                        serve(a);
                                        return S_OK;
                                      }),
                                  &token);
  core_->add_NavigationStarting(Handler<wv2::Core*, wv2::NavigationStartingEventArgs*>::Make(
                                    wv2::kNavigationStarting,
                                    [](wv2::Core*, wv2::NavigationStartingEventArgs* a) -> HRESULT {
                                      LPWSTR uri = nullptr;
                                      a->get_Uri(&uri);
                                      if (!shell::IsPageUrl(takeString(uri))) a->put_Cancel(TRUE);
                                      return S_OK;
                                    }),
                                &token);
  core_->add_NewWindowRequested(Handler<wv2::Core*, wv2::NewWindowRequestedEventArgs*>::Make(
                                    wv2::kNewWindowRequested,
                                    [](wv2::Core*, wv2::NewWindowRequestedEventArgs* a) -> HRESULT {
                                      a->put_Handled(TRUE);  // no popup, ever
                                      return S_OK;
                                    }),
                                &token);
  core_->add_PermissionRequested(Handler<wv2::Core*, wv2::PermissionRequestedEventArgs*>::Make(
                                     wv2::kPermissionRequested,
                                     [](wv2::Core*, wv2::PermissionRequestedEventArgs* a) -> HRESULT {
                                       a->put_State(2);  // deny
                                       return S_OK;
                                     }),
                                 &token);
  core_->add_ProcessFailed(Handler<wv2::Core*, wv2::ProcessFailedEventArgs*>::Make(
                               wv2::kProcessFailed,
                               [this](wv2::Core*, wv2::ProcessFailedEventArgs* a) -> HRESULT {
                                 int kind = -1;
                                 a->get_ProcessFailedKind(&kind);
                                 if (kind == 1) {
                                   Post([this] {
                                     if (core_) core_->Reload();
                                   });
                                 } else if (kind == 0) {
                                   // The browser process is gone: the view is made anew.
                                   Post([this] {
                                     closeView();
                                     if (window_ != nullptr) createView();
                                   });
                                 }
                                 return S_OK;
                               }),
                           &token);
  std::wstring filter = wide(std::string(shell::kPageOrigin) + "/*");
  core_->AddWebResourceRequestedFilter(filter.c_str(), 0);
  core_->AddScriptToExecuteOnDocumentCreated(
      L"", Handler<HRESULT, LPCWSTR>::Make(wv2::kScriptCompleted, [this](HRESULT, LPCWSTR) -> HRESULT {
        std::wstring start = wide(std::string(shell::kPageOrigin) + "/index.html");
        if (core_) core_->Navigate(start.c_str());
        return S_OK;
      }));
}

void Win32Shell::closeView() {
  if (controller_) controller_->Close();
  core_ = Ref<wv2::Core>();
  controller_ = Ref<wv2::Controller>();
  environment_ = Ref<wv2::Environment>();
}

void Win32Shell::resize() {
  if (!controller_ || window_ == nullptr) return;
  RECT r{};
  GetClientRect(window_, &r);
  controller_->put_Bounds(r);
}

void Win32Shell::deliver(const std::string& text) {
  if (core_) core_->PostWebMessageAsString(wide(text).c_str());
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

void Win32Shell::serve(wv2::WebResourceRequestedEventArgs* args) {
  Ref<wv2::WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request || !environment_) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  std::string url = takeString(uri);
  std::string path = shell::PagePath(url);
  auto body = shell::IsPageUrl(url) ? options_.asset(path) : std::nullopt;
  Ref<wv2::WebResourceResponse> response;
  if (!body) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    shell::PrepareFile(path, *body);
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body->data()), static_cast<UINT>(body->size()));
    std::wstring headers =
        wide("Content-Type: " + shell::ContentType(path) + "\nContent-Security-Policy: " + std::string(shell::kPolicy));
    environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), response.put());
    if (stream != nullptr) stream->Release();
  }
  if (response) args->put_Response(response.get());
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
  NOTIFYICONDATAW d = trayData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (!Shell_NotifyIconW(NIM_ADD, &d)) return base::Fail("Shell_NotifyIconW: значок не добавлен");
  trayShown_ = true;
  return base::Ok();
}

void Win32Shell::updateTray(UINT flags) {
  if (!trayShown_) return;
  NOTIFYICONDATAW d = trayData(flags);
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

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
  SetForegroundWindow(instance_);
  UINT picked = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, instance_, nullptr);
  DestroyMenu(menu);
  if (picked > 0 && picked <= tray_.menu.size() && tray_.onMenu) tray_.onMenu(tray_.menu[picked - 1].id);
}

void Win32Shell::fileDialog(const shell::FileDialog& dialog, bool save,
                            std::function<void(shell::DialogAnswer)> answer) {
  HWND owner = onLoop([&] { return window_; });
  std::thread([dialog, save, answer = std::move(answer), owner] {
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
  }).detach();
}

// A second start hands its arguments to the running copy's instance window.
bool handOver(const std::vector<std::string>& args) {
  HWND running = FindWindowW(kInstanceClass, nullptr);
  if (running == nullptr) return false;
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : "") + args[i];
  COPYDATASTRUCT data{kArgsCopy, static_cast<DWORD>(joined.size()), joined.data()};
  AllowSetForegroundWindow(ASFW_ANY);
  SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  return true;
}

std::vector<std::string> commandLine() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(base::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace

int Run(const Options& options, const std::function<shell::Handlers(shell::Shell&)>& bind) {
  HANDLE guard = CreateMutexW(nullptr, FALSE, wide(options.appId + "-sim").c_str());
  if (guard != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    handOver(commandLine());
    CloseHandle(guard);
    return 0;
  }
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
  if (guard != nullptr) CloseHandle(guard);
  return code;
}

}  // namespace win32
