// The system directory as Windows reports it.
#include <windows.h>

#include "base/utf16.hpp"
#include "doctor/updcore/util.hpp"

namespace doctor::updcore {

std::string systemDirFromOS() {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return base::Narrow(std::wstring_view(buffer, n));
}

}  // namespace doctor::updcore
