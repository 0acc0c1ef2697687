// The web view's hosting: the environment and controller, the view's settings, the navigation rules, the packed page
// served under its policy, the page's messages, and a new view after the browser process failed.
#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>

#include <cstdio>

#include "desktop/src/shell/complain.hpp"
#include "desktop/src/shell/win32/loader.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {

namespace {

// Brings the web view up in asynchronous steps: createView asks for the environment, its callback
// asks for the controller, and onController sets the view up and starts the page last. Failures,
// page messages and page changes met inside a callback are posted, so they run later in the order
// they were queued. environment_, controller_ and core_ are the shared state; closeView empties
// them together, so code that runs later has to check them before use. viewFailed chooses between
// a timed retry and a message box. Once the page runs, serve answers its requests from options_
// and deliver sends text to it.
std::string takeString(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = base::Narrow(s);
  CoTaskMemFree(s);
  return out;
}

// The cast makes the signed HRESULT print as eight plain hex digits: E_ACCESSDENIED gives
// "0x80070005". That is ten characters and a terminator, so the buffer of 16 is enough.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// The user-data folder is in use by a view made with other options: a new environment meets the same folder.
constexpr HRESULT kFolderInUse = static_cast<HRESULT>(0x8007139F);
// Counts the first attempt too: with 3, a view that keeps failing is made once and retried twice.
constexpr int kViewTries = 3;
// Milliseconds between a failed attempt and the next one.
constexpr UINT kViewRetryMs = 1000;
// The page's developer tools, as the shell has them by default: in debug builds only, never in what ships.
#ifdef NDEBUG
constexpr BOOL kDevTools = FALSE;
#else
constexpr BOOL kDevTools = TRUE;
#endif

// A view that failed to come up is made again from a new environment (the runtime may have updated itself meanwhile),
// except when the folder cannot be used: not writable, or in use with other options.
bool worthRetrying(HRESULT hr) { return hr != E_ACCESSDENIED && hr != kFolderInUse; }

}  // namespace

// Returns before any view exists: the controller arrives through two nested callbacks, and until
// then controller_ and core_ stay empty. The callbacks use this and window_ when they run, not
// when they are made, which is why window_ is tested again inside.
void Win32Shell::createView() {
  auto started = CreateEnvironment(
      DataDir().value_or("") + "\\webview",
      Handler<HRESULT, IUnknown*>::Make(wv2::kEnvironmentCompleted, [this](HRESULT hr, IUnknown* result) -> HRESULT {
        // Failures are handled once the callback has returned: callbacks never nest.
        auto failed = [this](const char* what, HRESULT failure) {
          // what is captured as a bare pointer and read after this callback has returned, so pass
          // string literals only.
          Post([this, what, failure] { viewFailed(what, failure); });
          return S_OK;
        };
        // The window can go while the environment is being made. Nothing is left to host the view
        // then, so this is not reported as a failure.
        if (window_ == nullptr) return S_OK;
        // A success code with no object is a failure too; it is given E_POINTER so that viewFailed
        // never reports a success code.
        if (FAILED(hr) || result == nullptr) return failed("среда WebView2", FAILED(hr) ? hr : E_POINTER);
        // The callback is only lent result, while the Ref gives up a reference when it ends. The
        // AddRef below pays for that one; without it the runtime's own reference would be
        // released.
        Ref<IUnknown> borrowed(result);
        result->AddRef();
        environment_ = borrowed.As<wv2::Environment>(wv2::kEnvironment);
        if (!environment_) return failed("среда WebView2", E_NOINTERFACE);
        // Can fail in two places: at once through asked, or later through chr in the callback.
        // Both lead to viewFailed under the same name.
        HRESULT asked = environment_->CreateCoreWebView2Controller(
            window_, Handler<HRESULT, wv2::Controller*>::Make(
                         wv2::kControllerCompleted, [this](HRESULT chr, wv2::Controller* c) -> HRESULT {
                           if (SUCCEEDED(chr) && c != nullptr) {
                             onController(c);
                             return S_OK;
                           }
                           // E_ABORT comes inside DestroyWindow when the window goes during the creation: nothing
                           // to show then.
                           HRESULT failure = FAILED(chr) ? chr : E_POINTER;
                           if (failure != E_ABORT) Post([this, failure] { viewFailed("вид WebView2", failure); });
                           return S_OK;
                         }));
        if (FAILED(asked)) return failed("вид WebView2", asked);
        return S_OK;
      }));
  // No environment was even asked for, so no callback will come and no retry is set: the user is
  // told which component to install.
  if (!started) {
    MessageBoxW(window_,
                L"Для окна Orvanta VPN нужен компонент Microsoft Edge WebView2. Установите его с сайта Microsoft и "
                L"запустите Orvanta VPN снова.",
                wide(options_.title).c_str(), MB_OK | MB_ICONWARNING);
  }
}

// Runs from the loop, after the callback that met the failure. With kViewTries at 3, the first two
// retryable failures raise viewTries_ to 1 and 2 and set the timer; the third raises it to 3 and
// falls through to the message box. A failure not worth retrying goes there at once, without being
// counted.
void Win32Shell::viewFailed(const std::string& what, HRESULT hr) {
  // Comes before the window test, so a half-made view (an environment without a controller) is let
  // go even when the window is gone.
  closeView();
  if (window_ == nullptr || hr == E_ABORT) return;  // the window went away meanwhile
  if (worthRetrying(hr) && ++viewTries_ < kViewTries) {
    shell::Complain("окно: " + what + " не создался (" + hex(hr) + "), пробуем снова");
    // Setting a timer with the same window and id replaces the pending one, so two failures in a
    // row do not lead to two retries.
    SetTimer(window_, kViewRetryTimer, kViewRetryMs, nullptr);
    return;
  }
  shell::Complain("окно: " + what + " не создался (" + hex(hr) + ")");
  std::wstring text = wide("Окно Orvanta VPN не открылось: компонент Microsoft Edge WebView2 не запустился (код " +
                           hex(hr) + "). Закройте Orvanta VPN в трее и запустите снова; не поможет — " +
                           "переустановите WebView2 с сайта Microsoft.");
  MessageBoxW(window_, text.c_str(), wide(options_.title).c_str(), MB_OK | MB_ICONWARNING);
}

// The order matters: controller_ is stored before resize, which does nothing without it, and the
// handlers and the filter are in place before the first navigation, so the page's first request
// already reaches serve.
void Win32Shell::onController(wv2::Controller* c) {
  // A view that came up clears the count, so a failure much later gets its full set of tries
  // again.
  viewTries_ = 0;
  // c is lent for the callback only; this reference is the one controller_ keeps.
  c->AddRef();
  controller_ = Ref<wv2::Controller>(c);
  // Opaque black, in the order A, R, G, B. A runtime without this interface gives an empty Ref,
  // and the view keeps its own background.
  if (auto c2 = controller_.As<wv2::Controller2>(wv2::kController2)) c2->put_DefaultBackgroundColor({255, 0, 0, 0});
  resize();
  controller_->get_CoreWebView2(core_.put());
  if (!core_) return;
  Ref<wv2::Settings> settings;
  // If the settings cannot be had, the view still goes on, with the runtime's defaults.
  if (SUCCEEDED(core_->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(kDevTools);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // The later settings live on newer interfaces. An older runtime gives an empty Ref for those
    // it lacks, and just that group is skipped.
    if (auto s3 = settings.As<wv2::Settings3>(wv2::kSettings3)) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto s4 = settings.As<wv2::Settings4>(wv2::kSettings4)) {
      s4->put_IsPasswordAutosaveEnabled(FALSE);
      s4->put_IsGeneralAutofillEnabled(FALSE);
    }
    if (auto s5 = settings.As<wv2::Settings5>(wv2::kSettings5)) s5->put_IsPinchZoomEnabled(FALSE);
    if (auto s6 = settings.As<wv2::Settings6>(wv2::kSettings6)) s6->put_IsSwipeNavigationEnabled(FALSE);
  }
  // One token serves all the registrations, each overwriting the last: no handler is removed
  // singly here, so the values are not needed.
  wv2::Token token{};
  core_->add_WebMessageReceived(Handler<wv2::Core*, wv2::WebMessageReceivedEventArgs*>::Make(
                                    wv2::kWebMessageReceived,
                                    [this](wv2::Core*, wv2::WebMessageReceivedEventArgs* a) -> HRESULT {
                                      // Both start as null, since takeString turns null into an
                                      // empty string; a getter that fails without writing then
                                      // does no harm.
                                      LPWSTR source = nullptr, text = nullptr;
                                      a->get_Source(&source);
                                      std::string from = takeString(source);
                                      if (FAILED(a->TryGetWebMessageAsString(&text)))
                                        return S_OK;  // not a string: not one of ours
                                      std::string message = takeString(text);
                                      // Handled after the callback returns: callbacks never nest.
                                      Post([this, from, message] {
                                        // Receive gets the sender's address along with the text,
                                        // so it can judge where a message came from. Its refusal
                                        // is only logged; the page is not told here.
                                        if (auto st = bridge_->Receive(from, message); !st)
                                          shell::Complain(st.error().Message());
                                      });
                                      return S_OK;
                                    }),
                                &token);
  // Raised only for addresses that match the filter added further down; without that filter serve
  // would not be called.
  core_->add_WebResourceRequested(Handler<wv2::Core*, wv2::WebResourceRequestedEventArgs*>::Make(
                                      wv2::kWebResourceRequested,
                                      [this](wv2::Core*, wv2::WebResourceRequestedEventArgs* a) -> HRESULT {
                                        serve(a);
                                        return S_OK;
                                      }),
                                  &token);
  core_->add_NavigationStarting(Handler<wv2::Core*, wv2::NavigationStartingEventArgs*>::Make(
                                    wv2::kNavigationStarting,
                                    [this](wv2::Core*, wv2::NavigationStartingEventArgs* a) -> HRESULT {
                                      LPWSTR uri = nullptr;
                                      a->get_Uri(&uri);
                                      // An address that could not be read becomes an empty string
                                      // and goes through the same test.
                                      if (!shell::IsPageUrl(takeString(uri))) {
                                        a->put_Cancel(TRUE);
                                        return S_OK;
                                      }
                                      // A new page: behind the old one's messages already posted.
                                      Post([this] { bridge_->NewPage(); });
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
                                 // Stays -1 if the kind cannot be read, which matches neither
                                 // branch, so nothing is done.
                                 int kind = -1;
                                 a->get_ProcessFailedKind(&kind);
                                 if (kind == 1) {
                                   Post([this] {
                                     // Tested again because the view may have been closed between
                                     // the post and this run.
                                     if (core_) core_->Reload();
                                   });
                                 } else if (kind == 0) {
                                   // The browser process is gone: the view is made anew.
                                   Post([this] {
                                     // Closing first empties the old references, so the new view
                                     // does not start beside objects of the dead process.
                                     closeView();
                                     if (window_ != nullptr) createView();
                                   });
                                 }
                                 return S_OK;
                               }),
                           &token);
  std::wstring filter = wide(std::string(shell::kPageOrigin) + "/*");
  core_->AddWebResourceRequestedFilter(filter.c_str(), 0);
  // The first navigation waits for this call's completion. The result is ignored, so the page is
  // opened even if adding the script failed.
  core_->AddScriptToExecuteOnDocumentCreated(
      L"", Handler<HRESULT, LPCWSTR>::Make(wv2::kScriptCompleted, [this](HRESULT, LPCWSTR) -> HRESULT {
        std::wstring start = wide(std::string(shell::kPageOrigin) + "/index.html");
        if (core_) core_->Navigate(start.c_str());
        return S_OK;
      }));
}

// Can be called with no view or a half-made one, as viewFailed does. NewPage is posted, not
// called, so messages the old page has already queued reach the bridge before it is reset.
void Win32Shell::closeView() {
  Post([this] { bridge_->NewPage(); });
  // Close shuts the view down explicitly and needs the controller, so it comes before the
  // references are dropped.
  if (controller_) controller_->Close();
  core_ = Ref<wv2::Core>();
  controller_ = Ref<wv2::Controller>();
  environment_ = Ref<wv2::Environment>();
}

// The client rectangle starts at 0,0, so the view fills the window: a client area of 800 by 600
// gives bounds 0, 0, 800, 600.
void Win32Shell::resize() {
  if (!controller_ || window_ == nullptr) return;
  RECT r{};
  GetClientRect(window_, &r);
  controller_->put_Bounds(r);
}

// With no view, as between closeView and the next onController, the text is dropped without an
// error; it is not kept for the next page.
void Win32Shell::deliver(const std::string& text) {
  if (core_) core_->PostWebMessageAsString(wide(text).c_str());
}

// Runs inside the callback, unlike the message handling, because the response has to be set on
// args before the event returns.
void Win32Shell::serve(wv2::WebResourceRequestedEventArgs* args) {
  Ref<wv2::WebResourceRequest> request;
  // The environment is what makes responses, so without it there is nothing to answer with.
  if (FAILED(args->get_Request(request.put())) || !request || !environment_) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  std::string url = takeString(uri);
  std::string path = shell::PagePath(url);
  // The assets are asked only for the page's own addresses. A foreign address and an unknown path
  // both end as 404.
  auto body = shell::IsPageUrl(url) ? options_.asset(path) : std::nullopt;
  Ref<wv2::WebResourceResponse> response;
  if (!body) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    // Works on the body in place, so it has to come before the stream is made from it.
    shell::PrepareFile(path, *body);
    // SHCreateMemStream copies the bytes, so the response can be read after body is gone.
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body->data()), static_cast<UINT>(body->size()));
    // Headers go in one string, separated by a line break. The policy is sent with each asset
    // found, whatever its type.
    std::wstring headers =
        wide("Content-Type: " + shell::ContentType(path) + "\nContent-Security-Policy: " + std::string(shell::kPolicy));
    environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), response.put());
    // Drops our own reference; the response holds its own for as long as it needs the stream.
    if (stream != nullptr) stream->Release();
  }
  if (response) args->put_Response(response.get());
}

}  // namespace win32
