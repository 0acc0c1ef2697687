// Natively the Documents and Desktop folders lie in the home folder.
#include <cstdlib>

#include "desktop/src/commands/rules.hpp"
#include "os/files/files.hpp"

namespace commands {

std::string ReportFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return "";
  for (const char* name : {"Documents", "Desktop"}) {
    std::string path = files::Join(home, name);
    if (auto info = files::Stat(path); info && info->isDir) return path;
  }
  return "";
}

}  // namespace commands
