// The guard's mutex lives in the session's own namespace.
#include <windows.h>

#include "base/utf16.hpp"
#include "desktop/src/lib/instance.hpp"

namespace desktop {

bool InstanceRunning(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, base::Wide(name).c_str());
  // A copy started as administrator made the mutex with an access list that keeps us out: it runs all the same.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  CloseHandle(h);
  return true;
}

}  // namespace desktop
