// The stop request on Windows: Ctrl+C, Ctrl+Break, closing the console, or the session ending.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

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

void PrepareProcess() {
  // Text mode would turn every LF into CR LF; the core's lines choose their own ends.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  stopEvent();
  SetConsoleCtrlHandler(onControl, TRUE);
}

void WaitForStop() { WaitForSingleObject(stopEvent(), INFINITE); }

}  // namespace xray
