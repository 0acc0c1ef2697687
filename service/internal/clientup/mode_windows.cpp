// Permission bits of a file on Windows: the read-only attribute is the only one there is.
#include <windows.h>

#include "base/utf16.hpp"
#include "service/internal/clientup/backup.hpp"

namespace clientup {

uint32_t fileMode(const std::string& path) {
  DWORD attrs = GetFileAttributesW(base::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

}  // namespace clientup
