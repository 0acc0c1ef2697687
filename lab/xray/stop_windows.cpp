// The stop request on Windows: Ctrl+C, Ctrl+Break, closing the console, or the session ending.
#include <windows.h>

#include "lab/xray/stop.hpp"

namespace xray {
namespace {

HANDLE stopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onControl(DWORD) {
  SetEvent(stopEvent());
  return TRUE;
}

}  // namespace

void PrepareStop() {
  stopEvent();
  SetConsoleCtrlHandler(onControl, TRUE);
}

void WaitForStop() { WaitForSingleObject(stopEvent(), INFINITE); }

}  // namespace xray
