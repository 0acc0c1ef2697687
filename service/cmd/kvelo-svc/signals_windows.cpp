// Console signals on Windows: the console control handler.
#include <windows.h>

#include "service/cmd/kvelo-svc/signals.hpp"

namespace svc {
namespace {

base::Signal* fired = nullptr;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (fired != nullptr) fired->Fire();
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

base::Signal WatchConsoleSignals() {
  fired = new base::Signal();  // lives as long as the process: the handler may run during exit
  SetConsoleCtrlHandler(onControl, TRUE);
  return *fired;
}

}  // namespace svc
