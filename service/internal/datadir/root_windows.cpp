// The data folder's default place on Windows: the ProgramData variable, else the known folder.
#include <windows.h>

#include "base/utf16.hpp"
#include "os/files/files.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace datadir {

namespace {

std::string programDataVariable() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return {};
  return base::Narrow(std::wstring_view(buf, n));
}

}  // namespace

std::string defaultRoot() {
  auto base = programDataVariable();
  if (base.empty()) {
    auto known = files::ProgramDataDir();
    if (known) base = *known;
  }
  if (base.empty()) base = "C:\\ProgramData";
  return files::Join(base, "OrvantaVPN");
}

}  // namespace datadir
