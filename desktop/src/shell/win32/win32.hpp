// The shell as it ships: one frameless window hosting the WebView2 runtime, a tray icon with its menu, balloon
// notifications, the system's file dialogs, and a single-instance guard per Windows session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/shell.hpp"

namespace win32 {

using base::Result;
using base::Status;

struct Options {
  std::string appId;              // names the guard's mutex and the data folder
  std::string title;              // the window's and the taskbar's
  int width = 420, height = 760;  // logical pixels
  // The packed page: a path's content, none when it is not packed.
  std::function<std::optional<std::string>(std::string_view path)> asset;
};

// Runs the program on this shell: the guard first (a second start hands its arguments over and ends with 0), then
// setup and the message loop until an exit with a code.
// `bind` makes the program on the shell and gives its handlers.
int Run(const Options& options, const std::function<shell::Handlers(shell::Shell&)>& bind);

}  // namespace win32
