// The native console: a terminal on standard input, and no consent prompt to raise the rights with.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "doctor/cmd/kvelo-doctor/console.hpp"
#include "os/files/files.hpp"

namespace doctor {

void prepareStreams() {}

bool stdinIsConsole() { return isatty(0) == 1; }

std::optional<std::string> readConsoleLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> readInputLine(std::string_view) { return readConsoleLine(); }

bool ownsConsoleAlone() { return false; }

std::string desktopDir() {
  const char* home = std::getenv("HOME");
  return files::Join(home != nullptr && *home != '\0' ? home : files::TempDir(), "Desktop");
}

base::Result<int> runElevated(const std::vector<std::string>&) {
  return base::Fail("права администратора здесь не поднять", base::errc::kUnsupported);
}

}  // namespace doctor
