// The guard's mutex lives in the session's own namespace.
#include <windows.h>

#include "base/utf16.hpp"
#include "desktop/src/lib/instance.hpp"

namespace desktop {

bool InstanceRunning(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, base::Wide(name).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

}  // namespace desktop
