// The service settings that Wine refuses: delayed automatic start, failure actions on non-crash failures and the
// service SID type (ChangeServiceConfig2W levels 3, 4 and 5 fail there with ERROR_INVALID_LEVEL).
//
// They are kept where Windows keeps them, as values of the service's key (DelayedAutostart,
// FailureActionsOnNonCrashFailures, ServiceSidType), after the same checks: a handle that can be queried, a present
// info record and a SID type Windows knows. Every other level goes to the system.
#include <windows.h>

#include <string>
#include <vector>

#include "os/handle/entry.hpp"

namespace {

// The service's name, found from its display name through the service manager.
bool nameOf(SC_HANDLE service, std::wstring& name) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<BYTE> buf(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return false;
  wchar_t key[257];
  DWORD size = 257;
  bool ok = GetServiceKeyNameW(scm, config->lpDisplayName, key, &size);
  CloseServiceHandle(scm);
  if (ok) name = key;
  return ok;
}

BOOL store(SC_HANDLE service, const wchar_t* value, DWORD data) {
  std::wstring name;
  if (!nameOf(service, name)) return FALSE;  // the query's error stands
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  LSTATUS rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, REG_DWORD, &data, sizeof data);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI changeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info) {
  static auto changeReal = handle::Entry<decltype(&ChangeServiceConfig2W)>(L"advapi32.dll", "ChangeServiceConfig2W");
  switch (level) {
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
    case SERVICE_CONFIG_SERVICE_SID_INFO: break;
    default: return changeReal(service, level, info);
  }
  if (service == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
    return store(service, L"DelayedAutostart",
                 static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart ? 1 : 0);
  }
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    return store(service, L"FailureActionsOnNonCrashFailures",
                 static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures ? 1 : 0);
  }
  DWORD type = static_cast<SERVICE_SID_INFO*>(info)->dwServiceSidType;
  if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED && type != SERVICE_SID_TYPE_RESTRICTED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return store(service, L"ServiceSidType", type);
}

}  // namespace

// The import slot the linker would otherwise fill from the system's library.
extern "C" {
extern void* const fillChangeServiceConfig2W asm("__imp_ChangeServiceConfig2W");
void* const fillChangeServiceConfig2W = reinterpret_cast<void*>(&changeServiceConfig2W);
}
