// The user's Documents and Desktop folders, from the known folders.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "base/utf16.hpp"
#include "desktop/src/commands/rules.hpp"
#include "os/files/files.hpp"

namespace commands {

std::string ReportFolder() {
  for (const KNOWNFOLDERID* id : {&FOLDERID_Documents, &FOLDERID_Desktop}) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &raw);
    std::string path = SUCCEEDED(hr) && raw != nullptr ? base::Narrow(raw) : "";
    CoTaskMemFree(raw);
    if (path.empty()) continue;
    if (auto info = files::Stat(path); info && info->isDir) return path;
  }
  return "";
}

}  // namespace commands
