// The program's console and what it needs of the system around it: raw streams, questions typed at the console, the
// user's desktop folder, and a relaunch of itself with administrator rights.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace doctor {

// Windows: the streams pass bytes as they are (no line-end translation, so a parent reads exactly the JSON lines
// written). The console's code pages stay the user's: the output goes through os/console, which a console shows right
// whatever its code page. Natively nothing to do.
void prepareStreams();

// Standard input is a console that someone can type at.
bool stdinIsConsole();
// One line typed at the console, without its line end; nothing at the end of the input.
std::optional<std::string> readConsoleLine();
// One line of redirected input (a pipe or a file), without its line end, as UTF-8 whatever the code page it was
// written in, read as the awaited answer where one of its code pages reads so; nothing at the end of the input.
std::optional<std::string> readInputLine(std::string_view awaited);
// The console window is this program's alone: the desktop program started it in a window of its own.
bool ownsConsoleAlone();
// The user's desktop folder; natively $HOME/Desktop.
std::string desktopDir();

// Starts this program again through the system's consent prompt with the arguments and waits for its exit code.
// kCanceled when the user declined the prompt.
base::Result<int> runElevated(const std::vector<std::string>& args);

}  // namespace doctor
