// The lab's WLAN service: it reports that it runs until it is told to stop, which is all the doctor asks of it
// before it asks the network shell about the wireless interfaces.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE handle = nullptr;
HANDLE stopped = nullptr;

void report(DWORD state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(handle, &st);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stopped);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  handle = RegisterServiceCtrlHandlerExW(L"WlanSvc", control, nullptr);
  if (handle == nullptr) return;
  report(SERVICE_RUNNING);
  WaitForSingleObject(stopped, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"WlanSvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
