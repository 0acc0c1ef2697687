// Ending a process that has already ended, which Wine allows: Windows refuses TerminateProcess on a process that has
// ended (or is ending) with ERROR_ACCESS_DENIED, however many handles to it are still open. Here a handle whose
// process has ended, as the handle itself tells without waiting, is refused that way; every other call goes to the
// system.
#include <windows.h>

#include "os/handle/entry.hpp"

namespace {

BOOL WINAPI terminateProcess(HANDLE process, UINT exitCode) {
  static auto system = handle::Entry<decltype(&TerminateProcess)>(L"kernel32.dll", "TerminateProcess");
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return system(process, exitCode);
}

}  // namespace

// The import slot the linker would otherwise fill from the system's library.
extern "C" {
extern void* const fillTerminateProcess asm("__imp_TerminateProcess");
void* const fillTerminateProcess = reinterpret_cast<void*>(&terminateProcess);
}
