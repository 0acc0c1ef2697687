// A console window of the test's own, as a user's is: programs run on it with it as their three streams, and what it
// shows is read back as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace labtest {

struct ConsoleRun {
  uint32_t exitCode = 0;
  std::string screen;           // the console's lines, trailing blanks removed, each ended by a line end
  uint32_t codePageBefore = 0;  // the console's output code page before the program started
  uint32_t codePageAfter = 0;   // and after it ended
};

// A run on the console and what it should end with and show.
struct ConsoleCase {
  std::vector<std::string> args;
  uint32_t exitCode = 0;
  std::string shown;  // a part of the screen, line ends included
};

// Runs the program on a fresh console (made once for the test program, cleared for each run) whose code pages are the
// user's. Natively, and where no console can be made, kUnsupported.
base::Result<ConsoleRun> RunOnConsole(const std::string& program, const std::vector<std::string>& args);

}  // namespace labtest
