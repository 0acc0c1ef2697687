// The data folder's default place on the native target: $ProgramData, else the stand-in program data folder.
#include <cstdlib>

#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace datadir {

std::string defaultRoot() {
  const char* env = std::getenv("ProgramData");
  std::string base = env != nullptr ? env : "";
  if (base.empty()) {
    auto known = files::ProgramDataDir();
    if (known) base = *known;
  }
  if (base.empty()) base = "C:\\ProgramData";
  return files::Join(base, "OrvantaVPN");
}

}  // namespace datadir
