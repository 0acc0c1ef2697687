// A stand-in for the WebView2 runtime, for Wine, where the real one cannot run.
//
// Its objects' function tables are filled by slot number, as the runtime's published layout numbers them, and never
// from the program's own declarations: a miscounted gap there lands on a slot this library does not expect, which it
// records as an unexpected call. Every call is written to a log beside the user-data folder ("standin.log"), with
// what the library checks: the order of creation, the arguments, and whether every object was released.
//
// What it plays: the page's first request for index.html (answered through the program's resource handler), the
// page's first message {"kind":"call","id":1,"cmd":"app_boot"} (from the page's origin), a foreign navigation and a
// new-window request. The program's answers are logged. Then the page's close button, unless the environment names
// a page script (ORV_STANDIN_PAGE, a file of lines): each line is either a message of the page, sent once the answer
// to the one before arrived (a call waits for the reply with its id), or "after PATH", which waits until that file
// exists; the window stays open after the last line.
#include <shlobj.h>
#include <shlwapi.h>
#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Fn = void*;

std::mutex logMu;
std::wstring logPath;
std::atomic<long> live{0};  // our objects not yet released

void logLine(const std::string& line) {
  std::lock_guard lock(logMu);
  FILE* f = _wfopen(logPath.c_str(), L"ab");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

std::string narrow(const wchar_t* s) {
  if (s == nullptr) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

wchar_t* taskString(const std::wstring& s) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// One object: a table, a count, a name, and what each kind keeps.
struct Object {
  Fn* table;
  std::atomic<long> refs{1};
  const char* name;
  std::vector<GUID> iids;
  std::wstring text;  // a request's address, a message
  BOOL flag = FALSE;  // cancel / handled
  IUnknown* response = nullptr;
  int number = 0;  // a response's status
};

// The handlers' interfaces as the runtime's published layout identifies them, by the event or completion they serve.
struct HandlerIid {
  const char* what;
  GUID iid;
};
constexpr HandlerIid kHandlerIids[] = {
    {"EnvironmentCompleted", {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}}},
    {"ControllerCompleted", {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}}},
    {"ScriptCompleted", {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}}},
    {"WebMessageReceived", {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}}},
    {"WebResourceRequested", {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}}},
    {"NavigationStarting", {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}}},
    {"NewWindowRequested", {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}}},
    {"PermissionRequested", {0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}}},
    {"ProcessFailed", {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}}},
};

bool answers(IUnknown* handler, const GUID& iid) {
  void* got = nullptr;
  if (FAILED(handler->QueryInterface(iid, &got)) || got == nullptr) return false;
  static_cast<IUnknown*>(got)->Release();
  return true;
}

// A runtime asks a handler for its interface before it keeps or calls it, and one that answers E_NOINTERFACE (an IID
// mistyped in the program's declarations) is never called. An event handler must answer its own event's IID; any
// handler called back must answer one of the published handlers' IIDs. A mismatch is recorded as unexpected.
void checkHandlerInterface(IUnknown* handler, const char* what) {
  if (handler == nullptr) return;
  bool ok = false;
  for (const HandlerIid& h : kHandlerIids) {
    if (what == nullptr || std::strcmp(what, h.what) == 0) ok = ok || answers(handler, h.iid);
  }
  if (!ok)
    logLine(std::string("UNEXPECTED interface: the ") + (what ? what : "called") + " handler answers E_NOINTERFACE");
}

// The program's handlers, called through their slot 3 with two arguments.
using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, void*, void*);
HRESULT call(IUnknown* handler, void* a, void* b) {
  if (handler == nullptr) return E_POINTER;
  checkHandlerInterface(handler, nullptr);
  auto** table = *reinterpret_cast<void***>(handler);
  return reinterpret_cast<Invoke>(table[3])(handler, a, b);
}

HRESULT STDMETHODCALLTYPE unexpected(Object* self) {
  logLine(std::string("UNEXPECTED call on ") + self->name);
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE queryInterface(Object* self, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  bool known = IsEqualGUID(riid, IID_IUnknown);
  for (const auto& iid : self->iids) known = known || IsEqualGUID(riid, iid);
  if (!known) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = self;
  ++self->refs;
  return S_OK;
}
ULONG STDMETHODCALLTYPE addRef(Object* self) { return static_cast<ULONG>(++self->refs); }
ULONG STDMETHODCALLTYPE release(Object* self) {
  long left = --self->refs;
  if (left < 0) logLine(std::string("OVER-RELEASED ") + self->name);
  if (left == 0) {
    if (--live == 0) logLine("every object released");
    if (self->response != nullptr) self->response->Release();
    delete self;
  }
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

// A table of `slots` entries: IUnknown, then every slot unexpected until filled.
Fn* table(size_t slots, std::initializer_list<std::pair<size_t, Fn>> filled) {
  auto* t = new Fn[slots];
  t[0] = reinterpret_cast<Fn>(&queryInterface);
  t[1] = reinterpret_cast<Fn>(&addRef);
  t[2] = reinterpret_cast<Fn>(&release);
  for (size_t i = 3; i < slots; ++i) t[i] = reinterpret_cast<Fn>(&unexpected);
  for (auto [slot, fn] : filled) t[slot] = fn;
  return t;
}

Object* make(Fn* t, const char* name, std::vector<GUID> iids = {}) {
  ++live;
  auto* o = new Object{t};
  o->name = name;
  o->iids = std::move(iids);
  return o;
}
IUnknown* unk(Object* o) { return reinterpret_cast<IUnknown*>(o); }

// Work for the calling thread's message loop, as the runtime delivers its completions.
std::mutex laterMu;
std::vector<std::function<void()>> pending;
void CALLBACK runLater(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(laterMu);
    work.swap(pending);
  }
  for (auto& fn : work) fn();
}
void later(std::function<void()> fn) {
  {
    std::lock_guard lock(laterMu);
    pending.push_back(std::move(fn));
  }
  SetTimer(nullptr, 0, 0, runLater);
}

constexpr GUID kEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
constexpr GUID kController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr GUID kController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
constexpr GUID kSettings2 = {0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
constexpr GUID kSettings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
constexpr GUID kSettings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
constexpr GUID kSettings5 = {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
constexpr GUID kSettings6 = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};

// The program's handlers that the core keeps, by event; released on Close.
struct Handlers {
  IUnknown* message = nullptr;
  IUnknown* resource = nullptr;
  IUnknown* navigation = nullptr;
  IUnknown* newWindow = nullptr;
  IUnknown* permission = nullptr;
  IUnknown* failed = nullptr;
} kept;
std::wstring filter;
Object* core = nullptr;
Object* environment = nullptr;
HWND parent = nullptr;

void keep(IUnknown*& slot, IUnknown* handler, int64_t* token, const char* what) {
  if (slot != nullptr) slot->Release();
  slot = handler;
  if (handler != nullptr) handler->AddRef();
  if (token != nullptr) *token = 1;
  logLine(std::string("add_") + what);
  checkHandlerInterface(handler, what);
}

// ---- event arguments -------------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE argsUri(Object* self, wchar_t** out) {
  *out = taskString(self->text);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE argsPutFlag(Object* self, BOOL v) {
  self->flag = v;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE messageSource(Object*, wchar_t** out) {
  *out = taskString(L"http://orvanta.localhost/index.html");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE messageString(Object* self, wchar_t** out) {
  *out = taskString(self->text);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resourceRequest(Object* self, IUnknown** out) {
  static Fn* t = table(10, {{3, reinterpret_cast<Fn>(&argsUri)}});
  Object* r = make(t, "WebResourceRequest");
  r->text = self->text;
  *out = unk(r);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resourcePutResponse(Object* self, IUnknown* response) {
  if (response != nullptr) response->AddRef();
  if (self->response != nullptr) self->response->Release();
  self->response = response;
  return S_OK;
}

// ---- the page, played after Navigate ----------------------------------------------------------------------------

void sendMessage(const std::wstring& text) {
  static Fn* msg = table(6, {{3, reinterpret_cast<Fn>(&messageSource)}, {5, reinterpret_cast<Fn>(&messageString)}});
  if (kept.message == nullptr) return;
  Object* message = make(msg, "WebMessageReceivedEventArgs");
  message->text = text;
  call(kept.message, core, message);
  release(message);
}

void playPage(const std::wstring& uri) {
  static Fn* nav = table(10, {{3, reinterpret_cast<Fn>(&argsUri)}, {8, reinterpret_cast<Fn>(&argsPutFlag)}});
  Object* starting = make(nav, "NavigationStartingEventArgs");
  starting->text = uri;
  call(kept.navigation, core, starting);
  logLine("navigation " + narrow(uri.c_str()) + (starting->flag ? " cancelled" : " allowed"));
  release(starting);

  static Fn* res =
      table(8, {{3, reinterpret_cast<Fn>(&resourceRequest)}, {5, reinterpret_cast<Fn>(&resourcePutResponse)}});
  Object* requested = make(res, "WebResourceRequestedEventArgs");
  requested->text = uri;
  call(kept.resource, core, requested);
  int status = requested->response != nullptr ? reinterpret_cast<Object*>(requested->response)->number : 0;
  logLine("resource " + narrow(uri.c_str()) + " status " + std::to_string(status));
  release(requested);

  sendMessage(L"{\"kind\":\"call\",\"id\":1,\"cmd\":\"app_boot\"}");

  // A foreign navigation and a new window: both must be refused.
  Object* foreign = make(nav, "NavigationStartingEventArgs");
  foreign->text = L"https://example.invalid/";
  call(kept.navigation, core, foreign);
  logLine(std::string("foreign navigation ") + (foreign->flag ? "cancelled" : "ALLOWED"));
  release(foreign);
  static Fn* win = table(11, {{3, reinterpret_cast<Fn>(&argsUri)}, {6, reinterpret_cast<Fn>(&argsPutFlag)}});
  Object* popup = make(win, "NewWindowRequestedEventArgs");
  popup->text = L"https://example.invalid/";
  call(kept.newWindow, core, popup);
  logLine(std::string("new window ") + (popup->flag ? "handled" : "NOT HANDLED"));
  release(popup);
}

// ---- core -------------------------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE settingsPut(Object*, BOOL) { return S_OK; }
HRESULT STDMETHODCALLTYPE coreSettings(Object*, IUnknown** out) {
  std::vector<std::pair<size_t, Fn>> puts;
  static Fn* t = [] {
    Fn* s = table(33, {});
    for (size_t slot : {4, 6, 8, 10, 12, 14, 16, 18, 24, 26, 28, 30, 32}) s[slot] = reinterpret_cast<Fn>(&settingsPut);
    return s;
  }();
  *out = unk(make(t, "Settings", {kSettings2, kSettings3, kSettings4, kSettings5, kSettings6}));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE coreNavigate(Object*, const wchar_t* uri) {
  logLine("Navigate " + narrow(uri));
  later([u = std::wstring(uri)] { playPage(u); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE addNavigation(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.navigation, h, t, "NavigationStarting"), S_OK;
}
HRESULT STDMETHODCALLTYPE addPermission(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.permission, h, t, "PermissionRequested"), S_OK;
}
HRESULT STDMETHODCALLTYPE addFailed(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.failed, h, t, "ProcessFailed"), S_OK;
}
HRESULT STDMETHODCALLTYPE addMessage(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.message, h, t, "WebMessageReceived"), S_OK;
}
HRESULT STDMETHODCALLTYPE addNewWindow(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.newWindow, h, t, "NewWindowRequested"), S_OK;
}
HRESULT STDMETHODCALLTYPE addResource(Object*, IUnknown* h, int64_t* t) {
  return keep(kept.resource, h, t, "WebResourceRequested"), S_OK;
}
HRESULT STDMETHODCALLTYPE addFilter(Object*, const wchar_t* pattern, int context) {
  filter = pattern;
  logLine("filter " + narrow(pattern) + " context " + std::to_string(context));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE addScript(Object*, const wchar_t*, IUnknown* handler) {
  logLine("AddScriptToExecuteOnDocumentCreated");
  // Completed later, from the caller's message loop, never inside the call.
  if (handler != nullptr) handler->AddRef();
  later([handler] {
    call(handler, reinterpret_cast<void*>(static_cast<intptr_t>(S_OK)), const_cast<wchar_t*>(L"script-1"));
    if (handler != nullptr) handler->Release();
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE coreReload(Object*) { return logLine("Reload"), S_OK; }
HRESULT STDMETHODCALLTYPE postJson(Object*, const wchar_t* json) {
  return logLine("PostWebMessageAsJson " + narrow(json)), S_OK;
}
void sendMessage(const std::wstring& text);

// The page script's lines still to play, and the reply the current line waits for ("" when none).
std::vector<std::wstring> script;
size_t scriptAt = 0;
std::string awaited;

std::vector<std::wstring> readScript() {
  const wchar_t* path = _wgetenv(L"ORV_STANDIN_PAGE");
  std::vector<std::wstring> lines;
  if (path == nullptr || *path == 0) return lines;
  FILE* f = _wfopen(path, L"rb");
  if (f == nullptr) return lines;
  std::string all;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
      std::wstring w(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), w.data(), n);
      lines.push_back(std::move(w));
    }
    at = end + 1;
  }
  return lines;
}

void playScript() {
  if (scriptAt >= script.size()) return;
  const std::wstring& line = script[scriptAt];
  if (line.rfind(L"after ", 0) == 0) {
    if (GetFileAttributesW(line.c_str() + 6) == INVALID_FILE_ATTRIBUTES) {
      Sleep(200);
      return later(playScript);
    }
    logLine("page script: " + narrow(line.c_str()));
    ++scriptAt;
    return later(playScript);
  }
  ++scriptAt;
  std::string text = narrow(line.c_str());
  size_t id = text.find("\"id\":");
  awaited = id == std::string::npos
                ? ""
                : "\"kind\":\"reply\",\"id\":" + text.substr(id + 5, text.find_first_of(",}", id) - id - 5) + ",";
  logLine("page script sends " + text);
  sendMessage(line);
  if (awaited.empty()) later(playScript);
}

HRESULT STDMETHODCALLTYPE postString(Object*, const wchar_t* text) {
  std::string t = narrow(text);
  logLine("PostWebMessageAsString " + t);
  if (t.find("\"kind\":\"reply\",\"id\":1,") != std::string::npos) {
    script = readScript();
    // Without a script, the page's close button: the window goes, the program stays.
    if (script.empty()) {
      later([] { sendMessage(L"{\"kind\":\"window\",\"op\":\"close\"}"); });
    } else {
      later(playScript);
    }
  } else if (!awaited.empty() && t.find(awaited) != std::string::npos) {
    awaited.clear();
    later(playScript);
  }
  return S_OK;
}

// ---- controller -------------------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE putVisible(Object*, BOOL v) {
  return logLine(std::string("put_IsVisible ") + (v ? "1" : "0")), S_OK;
}
HRESULT STDMETHODCALLTYPE putBounds(Object*, RECT r) {
  return logLine("put_Bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top)), S_OK;
}
HRESULT STDMETHODCALLTYPE moveFocus(Object*, int) { return S_OK; }
HRESULT STDMETHODCALLTYPE notifyMoved(Object*) { return S_OK; }
HRESULT STDMETHODCALLTYPE putColour(Object*, DWORD argb) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%08lx", static_cast<unsigned long>(argb));
  return logLine(std::string("put_DefaultBackgroundColor ") + buf), S_OK;
}
HRESULT STDMETHODCALLTYPE controllerClose(Object*) {
  logLine("Close");
  for (IUnknown** h :
       {&kept.message, &kept.resource, &kept.navigation, &kept.newWindow, &kept.permission, &kept.failed}) {
    if (*h != nullptr) (*h)->Release();
    *h = nullptr;
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controllerCore(Object*, IUnknown** out) {
  addRef(core);
  *out = unk(core);
  return S_OK;
}

// ---- environment ------------------------------------------------------------------------------------------------

// The failure that this controller creation answers, as asked for by ORV_STANDIN_CONTROLLER_FAILS: a comma-separated
// list of HRESULTs in hexadecimal, one for each creation in turn (the runtime updating itself, its folder in use, the
// window destroyed meanwhile); creations past the list succeed. S_OK when none is asked for.
HRESULT requestedControllerFailure() {
  static std::atomic<int> creations{0};
  int index = creations++;
  const wchar_t* list = _wgetenv(L"ORV_STANDIN_CONTROLLER_FAILS");
  if (list == nullptr) return S_OK;
  std::wstring rest = list;
  for (int i = 0; !rest.empty(); ++i) {
    size_t comma = rest.find(L',');
    std::wstring item = rest.substr(0, comma);
    if (i == index) return static_cast<HRESULT>(std::wcstoul(item.c_str(), nullptr, 16));
    rest = comma == std::wstring::npos ? std::wstring() : rest.substr(comma + 1);
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE createController(Object*, HWND window, IUnknown* handler) {
  logLine("CreateCoreWebView2Controller");
  parent = window;
  if (HRESULT failure = requestedControllerFailure(); failure != S_OK) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(failure));
    logLine(std::string("controller fails with ") + code);
    handler->AddRef();
    later([handler, failure] {
      call(handler, reinterpret_cast<void*>(static_cast<intptr_t>(failure)), nullptr);
      handler->Release();
    });
    return S_OK;
  }
  static Fn* ct = table(28, {{4, reinterpret_cast<Fn>(&putVisible)},
                             {6, reinterpret_cast<Fn>(&putBounds)},
                             {12, reinterpret_cast<Fn>(&moveFocus)},
                             {23, reinterpret_cast<Fn>(&notifyMoved)},
                             {24, reinterpret_cast<Fn>(&controllerClose)},
                             {25, reinterpret_cast<Fn>(&controllerCore)},
                             {27, reinterpret_cast<Fn>(&putColour)}});
  static Fn* coreTable = table(61, {{3, reinterpret_cast<Fn>(&coreSettings)},
                                    {5, reinterpret_cast<Fn>(&coreNavigate)},
                                    {7, reinterpret_cast<Fn>(&addNavigation)},
                                    {23, reinterpret_cast<Fn>(&addPermission)},
                                    {25, reinterpret_cast<Fn>(&addFailed)},
                                    {27, reinterpret_cast<Fn>(&addScript)},
                                    {31, reinterpret_cast<Fn>(&coreReload)},
                                    {32, reinterpret_cast<Fn>(&postJson)},
                                    {33, reinterpret_cast<Fn>(&postString)},
                                    {34, reinterpret_cast<Fn>(&addMessage)},
                                    {44, reinterpret_cast<Fn>(&addNewWindow)},
                                    {55, reinterpret_cast<Fn>(&addResource)},
                                    {57, reinterpret_cast<Fn>(&addFilter)}});
  core = make(coreTable, "Core");
  Object* controller = make(ct, "Controller", {kController, kController2});
  handler->AddRef();
  later([handler, controller] {
    call(handler, reinterpret_cast<void*>(static_cast<intptr_t>(S_OK)), controller);
    handler->Release();
    release(controller);  // the program keeps its own reference
    release(core);        // the program's get_CoreWebView2 holds the core from now on
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE createResponse(Object*, IStream* body, int status, const wchar_t* reason,
                                         const wchar_t* headers, IUnknown** out) {
  static Fn* t = table(10, {});
  Object* r = make(t, "WebResourceResponse");
  r->number = status;
  std::string h = narrow(headers);
  logLine("response " + std::to_string(status) + " " + narrow(reason) + (body != nullptr ? " with body" : "") +
          (h.find("Content-Security-Policy: default-src 'self'") != std::string::npos ? " with policy" : ""));
  *out = unk(r);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE browserVersion(Object*, wchar_t** out) {
  *out = taskString(L"120.0.0.0 stand-in");
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool, int kind, const wchar_t* userData, IUnknown*, IUnknown* handler) {
  logPath = std::wstring(userData != nullptr ? userData : L".") + L"\\standin.log";
  SHCreateDirectoryExW(nullptr, userData, nullptr);
  logLine("CreateWebViewEnvironmentWithOptionsInternal kind " + std::to_string(kind) + " data " + narrow(userData));
  static Fn* t = table(8, {{3, reinterpret_cast<Fn>(&createController)},
                           {4, reinterpret_cast<Fn>(&createResponse)},
                           {5, reinterpret_cast<Fn>(&browserVersion)}});
  environment = make(t, "Environment", {kEnvironment});
  handler->AddRef();
  later([handler] {
    call(handler, reinterpret_cast<void*>(static_cast<intptr_t>(S_OK)), environment);
    handler->Release();
    release(environment);
  });
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && !logPath.empty()) {
    logLine("at exit, objects not released: " + std::to_string(live.load()));
  }
  return TRUE;
}
