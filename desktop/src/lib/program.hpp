// The running program: its setup on the shell, the window's reveal, the tray's actions, the exit rules and the quit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/commands/dispatch.hpp"
#include "desktop/src/commands/notices.hpp"
#include "desktop/src/ipc/connect.hpp"
#include "desktop/src/shell/shell.hpp"
#include "desktop/src/sysproxy/proxy.hpp"
#include "desktop/src/tray/tray.hpp"

namespace desktop {

// The start-up flags, matched exactly anywhere on the command line.
struct Flags {
  bool restoreProxy = false;
  bool cleanup = false;
  bool hidden = false;
};
Flags ParseFlags(const std::vector<std::string>& args);

// The cleanup's part that needs no running copy: the user's logon autostart taken away, said on standard output when
// there was one.
void CleanUpAutostart();

struct Options {
  std::string version;
  std::vector<std::string> webHosts;
  commands::Program links;              // the link table of open_link (requestQuit is filled in here)
  std::optional<shell::Rgba> baseIcon;  // none: the program's own icon
  svclink::Opener open;                 // how the service's pipe is opened
  sysproxy::System* proxySystem = nullptr;
};

class Program : public std::enable_shared_from_this<Program> {
 public:
  Program(shell::Shell& shell, Options options);
  ~Program();

  // Once, on the loop.
  base::Status Setup(bool cleanup, bool hidden);
  void OnSecondInstance(const std::vector<std::string>& args);
  // False refuses an exit asked for without a code.
  bool OnRunEvent(shell::RunEvent event);
  bool Dispatch(shell::Shell& shell, shell::Call& call);

  // Reveals the window on a short-lived thread; returns at once.
  void ShowMainWindow(std::optional<std::string> route);
  // Finds or creates the window, brings it up and points it at the route.
  void RevealMainWindow(const std::optional<std::string>& route);
  // An error of an action started outside the window.
  void ShowCmdError(const ipc::ErrorInfo& error);
  // Starts the quit on its own thread.
  void RequestQuit();
  // Gives the user's proxy back now; sticky ends the proxy's work for good.
  void SystemProxyOff(bool sticky);

  std::shared_ptr<svclink::AppCore> core() const { return core_; }
  std::shared_ptr<commands::ShellState> state() const { return state_; }

  // The tray toggle's work, on the calling thread.
  void TrayToggle();
  // The quit's work, on the calling thread: window and tray away, proxy back, a disconnect tried for up to 40 s.
  void Quit();
  // A start that came while this copy was quitting (its arguments after the program): the user, who quit and started
  // again, wants a running program, which this copy no longer is. The entry starts it once this copy's guard is gone.
  std::optional<std::vector<std::string>> StartAfterExit();

 private:
  svclink::Effects effects();
  std::shared_ptr<sysproxy::Proxy> proxy();
  void onMenu(const std::string& id);
  void cleanUp();
  void stopConnection();

  shell::Shell& shell_;
  Options options_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::mutex revealMu_;  // the reveal lock, before ShellState's locks
  std::shared_ptr<svclink::AppCore> core_;
  std::shared_ptr<commands::ShellState> state_;
  std::unique_ptr<commands::Commands> commands_;
  std::unique_ptr<tray::Tray> tray_;
  std::mutex proxyMu_;
  std::shared_ptr<sysproxy::Proxy> proxy_;
  commands::Offers offers_;
  std::atomic<bool> noticeRefused_ = false;  // the last subscription notice was refused, and said so
  std::thread connectTask_;
  std::mutex quitMu_;
  bool quitting_ = false;                               // under quitMu_
  std::optional<std::vector<std::string>> startAfter_;  // under quitMu_
};

}  // namespace desktop
