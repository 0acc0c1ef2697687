// The web view's COM interfaces as we call them, declared slot by slot from the runtime's published layout.
//
// No virtual destructor and no overloaded names: either would shift the slots under GCC. Slots we never call are
// placeholders named after their number; interfaces end at the last slot we use, except the ones we implement.
#pragma once

#include <objidl.h>
#include <windows.h>

#include <cstdint>

namespace win32::wv2 {

// Lets C++ call the WebView2 runtime through plain abstract structs whose virtual methods sit at
// the positions the runtime uses. IUnknown takes positions 0 to 2, so an interface's own methods
// start at 3, and a derived one goes on where its base ended. The objects lead to one another:
// Environment makes the Controller, that gives the Core, and the Core gives Settings and raises
// the events that carry the argument types. Newer interfaces such as Controller2 or Settings6 are
// asked for by the identifiers at the end. The names are declared ahead because the structs
// mention one another before they are defined.
struct Core;
struct Controller;
struct Environment;
struct Settings;
struct WebMessageReceivedEventArgs;
struct WebResourceRequestedEventArgs;
struct WebResourceRequest;
struct WebResourceResponse;
struct NavigationStartingEventArgs;
struct NewWindowRequestedEventArgs;
struct PermissionRequestedEventArgs;
struct ProcessFailedEventArgs;

using Token = int64_t;  // EventRegistrationToken

// WV2_PAD(5) declares a pure virtual slot5(), which holds a place and must not be called, as its
// signature is not the real one. Numbers must not repeat along an inheritance chain: a second
// slot5() in a derived struct would override the first instead of adding a place, and the methods
// after it would move up by one.
#define WV2_PAD(n) virtual HRESULT STDMETHODCALLTYPE slot##n() = 0

// Handlers are passed as plain IUnknown pointers, here and in Core, so the compiler cannot tell a
// wrong one. The caller has to pair each method with the handler identifier that belongs to it.
struct Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IUnknown* handler) = 0;        // 3
  // content may be null for a response without a body, as the 404 in view.cpp does. The caller
  // owns the reference put into out.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,  // 4
                                                              LPCWSTR headers, WebResourceResponse** out) = 0;
  // As with the other getters that fill an LPWSTR, the caller frees the string with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) = 0;  // 5
};

// Ends at 25, and Controller2 counts on it: a method added or removed here moves the derived slots
// as well.
struct Controller : IUnknown {
  WV2_PAD(3);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;  // 4
  WV2_PAD(5);
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // 6
  WV2_PAD(7);
  WV2_PAD(8);
  WV2_PAD(9);
  WV2_PAD(10);
  WV2_PAD(11);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;  // 12
  WV2_PAD(13);
  WV2_PAD(14);
  WV2_PAD(15);
  WV2_PAD(16);
  WV2_PAD(17);
  WV2_PAD(18);
  WV2_PAD(19);
  WV2_PAD(20);
  WV2_PAD(21);
  WV2_PAD(22);
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;  // 23
  // Ends the view itself; releasing the pointer only gives up a reference.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                              // 24
  // The caller receives its own reference to the Core and must release it.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(Core** out) = 0;         // 25
};

// The colour is passed by value: A, R, G, B bytes.
struct Color {
  // The order is part of the binary layout. Swapping fields would still compile, but {255, 0, 0,
  // 0} would no longer mean opaque black.
  BYTE a, r, g, b;
};

// Its first slot, 26, follows directly on Controller's last one, 25.
struct Controller2 : Controller {
  WV2_PAD(26);
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;  // 27
};

// The add_ methods share one shape: a handler to call and a token that receives the registration's
// number. To use another method, replace the pad with its number by the real declaration and leave
// the count unchanged.
struct Core : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** out) = 0;  // 3
  WV2_PAD(4);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;  // 5
  WV2_PAD(6);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, Token* token) = 0;  // 7
  WV2_PAD(8);
  WV2_PAD(9);
  WV2_PAD(10);
  WV2_PAD(11);
  WV2_PAD(12);
  WV2_PAD(13);
  WV2_PAD(14);
  WV2_PAD(15);
  WV2_PAD(16);
  WV2_PAD(17);
  WV2_PAD(18);
  WV2_PAD(19);
  WV2_PAD(20);
  WV2_PAD(21);
  WV2_PAD(22);
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, Token* token) = 0;  // 23
  WV2_PAD(24);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, Token* token) = 0;  // 25
  WV2_PAD(26);
  // Finishes later, through the handler; view.cpp starts its first navigation from there.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;  // 27
  WV2_PAD(28);
  WV2_PAD(29);
  WV2_PAD(30);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                 // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                       // 32
  // The page receives the text as a string, whereas the method above takes JSON and hands over the
  // parsed value.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                     // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IUnknown* handler, Token* token) = 0;  // 34
  WV2_PAD(35);
  WV2_PAD(36);
  WV2_PAD(37);
  WV2_PAD(38);
  WV2_PAD(39);
  WV2_PAD(40);
  WV2_PAD(41);
  WV2_PAD(42);
  WV2_PAD(43);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(IUnknown* handler, Token* token) = 0;  // 44
  WV2_PAD(45);
  WV2_PAD(46);
  WV2_PAD(47);
  WV2_PAD(48);
  WV2_PAD(49);
  WV2_PAD(50);
  WV2_PAD(51);
  WV2_PAD(52);
  WV2_PAD(53);
  WV2_PAD(54);
  // Registering is not enough: the event comes only for addresses added with the filter method at
  // 57.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IUnknown* handler, Token* token) = 0;  // 55
  WV2_PAD(56);
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;  // 57
};

// Runs to 20 although the last method called is at 18, because Settings2 continues from here.
// Without the two closing pads, put_AreBrowserAcceleratorKeysEnabled would land on 22 instead of
// 24.
struct Settings : IUnknown {
  WV2_PAD(3);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;  // 4
  WV2_PAD(5);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;  // 6
  WV2_PAD(7);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;  // 8
  WV2_PAD(9);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;  // 10
  WV2_PAD(11);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;  // 12
  WV2_PAD(13);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;  // 14
  WV2_PAD(15);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;  // 16
  WV2_PAD(17);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) = 0;  // 18
  WV2_PAD(19);
  WV2_PAD(20);
};

// Only holds places 21 and 22 so that Settings3 starts at 23; it has no identifier below because
// it is never asked for.
struct Settings2 : Settings {
  WV2_PAD(21);
  WV2_PAD(22);
};

// This and the later versions extend one another, so a pointer to a newer one can also call the
// older methods. Having Settings does not mean the runtime has these: each is asked for by its own
// identifier and may be absent.
struct Settings3 : Settings2 {
  WV2_PAD(23);
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) = 0;  // 24
};

struct Settings4 : Settings3 {
  WV2_PAD(25);
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) = 0;  // 26
  WV2_PAD(27);
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) = 0;  // 28
};

struct Settings5 : Settings4 {
  WV2_PAD(29);
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) = 0;  // 30
};

struct Settings6 : Settings5 {
  WV2_PAD(31);
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) = 0;  // 32
};

struct WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) = 0;      // 4
  // Fails when the page posted something other than a string; view.cpp uses that failure to ignore
  // such messages.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) = 0;  // 5
};

struct WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(WebResourceRequest** out) = 0;  // 3
  WV2_PAD(4);
  // Has to be called before the handler returns, unless the event is deferred.
  virtual HRESULT STDMETHODCALLTYPE put_Response(WebResourceResponse* response) = 0;  // 5
};

struct WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) = 0;  // 3
  WV2_PAD(4);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) = 0;  // 5
};

// No methods of its own are declared because none are called: a response is only made, handed to
// put_Response and released, and IUnknown is enough for that.
struct WebResourceResponse : IUnknown {};

struct NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) = 0;  // 3
  WV2_PAD(4);
  WV2_PAD(5);
  WV2_PAD(6);
  WV2_PAD(7);
  // Takes effect for the navigation being announced, so it is called from within the handler.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 8
};

struct NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) = 0;  // 3
  WV2_PAD(4);
  WV2_PAD(5);
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
};

struct PermissionRequestedEventArgs : IUnknown {
  WV2_PAD(3);
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int* out) = 0;  // 4
  WV2_PAD(5);
  WV2_PAD(6);
  // The state is a plain int here; view.cpp passes 2 to deny.
  virtual HRESULT STDMETHODCALLTYPE put_State(int state) = 0;  // 7
};

struct ProcessFailedEventArgs : IUnknown {
  // The kind is a plain int too; view.cpp acts on 0 and 1 and ignores other values.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) = 0;  // 3
};

#undef WV2_PAD

// Interface identifiers.
inline constexpr GUID kEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// An identifier and its struct must be used as a pair. Asking by one and calling through another
// would compile, yet the calls would reach the wrong slots.
inline constexpr GUID kController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kSettings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID kSettings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
inline constexpr GUID kSettings5 = {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
inline constexpr GUID kSettings6 = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};

// The handlers we implement, by their identifiers.
inline constexpr GUID kEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// A handler made under an identifier must take the arguments the runtime passes for it: here an
// HRESULT and a Controller pointer.
inline constexpr GUID kControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// Its callback gets an HRESULT and a string, unlike the event handlers below, which get the Core
// that raised the event and that event's arguments.
inline constexpr GUID kScriptCompleted = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID kWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kWebResourceRequested = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kNewWindowRequested = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kPermissionRequested = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
inline constexpr GUID kProcessFailed = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

}  // namespace win32::wv2
