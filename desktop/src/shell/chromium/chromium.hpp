// The shell on a Chromium browser started with its debugging pipe: the page served from our origin through Fetch,
// messages through a binding, no listening port. The lab's form, for running the real page on the real core.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/shell/chromium/cdp.hpp"
#include "desktop/src/shell/page.hpp"
#include "desktop/src/shell/shell.hpp"

namespace chromium {

using base::Result;
using base::Status;

struct Options {
  std::string browser = "/usr/bin/chromium";
  std::string pageDir;  // the built page
  std::string dataDir;  // the program's local data folder
  std::string profileDir;
  bool headless = false;
  std::string screenshot;  // where a picture of each loaded page, and of each one asked for, is saved; empty: none
  int debugPort = 0;       // a loopback port on which the lab's tests drive the page as a user would; 0: none
};

class ChromiumShell : public shell::Shell {
 public:
  explicit ChromiumShell(Options options) : options_(std::move(options)) {}
  ~ChromiumShell() override;

  // Starts the browser and runs the loop until Exit; the exit code.
  int Run(shell::Handlers handlers);
  // Saves a picture of the window's page as it is now to Options::screenshot (the lab's runs ask for them).
  Status Screenshot();

  void Post(std::function<void()> fn) override;
  bool HasWindow() override;
  Status OpenWindow() override;
  Status ShowWindow() override;
  Status UnminimizeWindow() override { return ShowWindow(); }
  Status FocusWindow() override { return ShowWindow(); }
  Status HideWindow() override;
  Result<bool> WindowVisible() override { return HasWindow(); }
  Result<bool> WindowMinimized() override { return false; }
  Result<bool> WindowFocused() override { return HasWindow(); }
  uintptr_t NativeWindow() override { return 0; }
  Status Emit(const std::string& event, const json::Value& payload) override;
  Status CreateTray(shell::TrayOptions options) override;
  Status SetTrayIcon(const shell::Rgba&) override { return base::Ok(); }
  Status SetTrayTooltip(const std::string& text) override;
  Status SetMenuItem(const std::string& id, const std::string& text, bool enabled) override;
  Status HideTray() override { return base::Ok(); }
  Status Notify(const std::string& title, const std::string& body) override;
  void OpenFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)> answer) override;
  void SaveFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)> answer) override;
  Status OpenUrl(const std::string& url) override;
  Result<std::string> DataDir() override { return options_.dataDir; }
  void Exit(int code) override;

 private:
  void onEvent(const std::string& method, const json::Value& params, const std::string& session);
  void serve(const json::Value& params, const std::string& session);
  void deliver(std::string text);
  void windowOp(shell::WindowOp op);
  json::Value call(const std::string& method, json::Value params, const std::string& session = "");

  Options options_;
  shell::Handlers handlers_;
  std::unique_ptr<Cdp> cdp_;
  std::unique_ptr<shell::Bridge> bridge_;
  int browserPid_ = -1;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::optional<int> exitCode_;
  std::string target_, session_, pageUrl_;  // the window's page, while it exists
};

}  // namespace chromium
