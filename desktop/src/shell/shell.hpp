// The shell: what the desktop core needs of the window, the web view, the tray and the desktop around them.
//
// Two forms implement it: Win32 with WebView2 (what ships) and a Chromium browser driven over its debugging pipe (the
// lab's). Both serve the same packed page from the same origin under the same policy, and carry the same messages
// (page.hpp), so the core above cannot tell them apart.
//
// Threads: the shell has one event-loop thread. Commands marked as loop commands, the tray and menu callbacks, the
// second-start callback and the run events arrive on it. Every other method may be called from any thread; the shell
// carries the work to its loop and, where it says so, waits for it. Events to the page are posted, never sent under a
// lock that the loop takes, so a caller may hold its own locks while it emits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace shell {

using base::Result;
using base::Status;

// A picture as the tray takes it: rows top to bottom, four bytes a pixel in the order red, green, blue, alpha.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One item of the tray menu; an empty id is a separator.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<Rgba> icon;  // none: the program's own icon
  std::vector<MenuItem> menu;
  // The id of the picked item. The menu opens on a right click only.
  std::function<void(const std::string& itemId)> onMenu;
  // A released left click on the icon.
  std::function<void()> onLeftClick;
  // The icon came into the tray after it was refused or lost (a retry, or Explorer made its taskbar anew): a
  // notification refused meanwhile may be shown now. On the loop.
  std::function<void()> onShown;
};

// A file dialog: one file, one filter.
struct FileDialog {
  std::string title;
  std::string filterName;
  std::string extension;      // without the dot
  std::string suggestedName;  // save dialogs only
  std::string folder;         // where it opens; empty: the system's choice
};

// The answer of a file dialog: the chosen path, or none when the user cancelled. The callback never running with an
// answer (the dialog's window went away) is reported as Closed.
struct DialogAnswer {
  bool closed = false;
  std::optional<std::string> path;
};

// One command of the page. `respond` must be called exactly once, from any thread.
struct Call {
  std::string cmd;
  json::Value args;  // always an object
  // ok: the value (JSON); failed: an ErrorInfo object or a plain text, as the command's table says.
  std::function<void(bool ok, json::Value value)> respond;
};

// What the run of the event loop reports to the core.
enum class RunEvent {
  kExitRequested,          // the last window was closed; the core may refuse
  kExitRequestedWithCode,  // the program asked to exit
  kExit,                   // the loop ends
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs fn on the event-loop thread, after what was posted before it.
  virtual void Post(std::function<void()> fn) = 0;

  // The window "main": whether it exists, and its operations. Each fails quietly when there is no window.
  virtual bool HasWindow() = 0;
  // Creates the window from the configuration's entry, visible and centred; the page it loads boots afresh.
  virtual Status OpenWindow() = 0;
  virtual Status ShowWindow() = 0;
  virtual Status UnminimizeWindow() = 0;
  virtual Status FocusWindow() = 0;
  virtual Status HideWindow() = 0;
  virtual Result<bool> WindowVisible() = 0;
  virtual Result<bool> WindowMinimized() = 0;
  virtual Result<bool> WindowFocused() = 0;
  // The native handle of the window (HWND on Windows), or 0.
  virtual uintptr_t NativeWindow() = 0;

  // Posts an event to the page of the window, if there is one. Never blocks on the loop.
  virtual Status Emit(const std::string& event, const json::Value& payload) = 0;

  // The tray icon. Changes are carried out on the loop; their failures are reported, never thrown.
  virtual Status CreateTray(TrayOptions options) = 0;
  virtual Status SetTrayIcon(const Rgba& icon) = 0;
  virtual Status SetTrayTooltip(const std::string& text) = 0;
  virtual Status SetMenuItem(const std::string& id, const std::string& text, bool enabled) = 0;
  virtual Status HideTray() = 0;

  // A desktop notification with a title and a body.
  virtual Status Notify(const std::string& title, const std::string& body) = 0;

  // File dialogs; the answer arrives on another thread once the user chose.
  virtual void OpenFile(const FileDialog& dialog, std::function<void(DialogAnswer)> answer) = 0;
  virtual void SaveFile(const FileDialog& dialog, std::function<void(DialogAnswer)> answer) = 0;

  // Opens an address in the user's default browser.
  virtual Status OpenUrl(const std::string& url) = 0;

  // The program's local data folder: the user's local application data folder joined with the application
  // identifier.
  virtual Result<std::string> DataDir() = 0;

  // Asks the loop to end with an exit code; the run events follow.
  virtual void Exit(int code) = 0;
};

// What the core gives the shell when it builds it.
struct Handlers {
  // A later start of the program, with its whole argument list (the program first).
  std::function<void(const std::vector<std::string>& args)> onSecondInstance;
  // Once, on the loop, before anything else runs on it. An error ends the program.
  std::function<Status(Shell&)> setup;
  // Every command of the page. False: the name is not one of ours, and the shell answers it as unknown.
  std::function<bool(Shell&, Call&)> dispatch;
  // Returns false to refuse an exit that was requested without a code.
  std::function<bool(Shell&, RunEvent)> onRunEvent;
};

}  // namespace shell
