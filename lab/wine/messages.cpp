// The message filter of a window (User Interface Privilege Isolation): the messages that the window takes from
// processes of lower integrity besides those Windows lets through by default. Wine keeps no filter and answers every
// change as done; this fill-in checks the call as Windows does and keeps each message a window was opened to as a
// property of the window (labtest::kOpenedMessageProp), so that a test sees what a program opened its windows to.
#include <windows.h>

#include <string>
#include <vector>

#include "lab/testing/messages.hpp"

namespace {

std::wstring propName(UINT message) {
  return std::wstring(labtest::kOpenedMessageProp) + L"." + std::to_wstring(message);
}

// The names of the messages kept on the window, for a reset.
BOOL CALLBACK collect(HWND, LPWSTR name, HANDLE, ULONG_PTR out) {
  if (IS_INTRESOURCE(name)) return TRUE;
  std::wstring text(name);
  if (text.starts_with(labtest::kOpenedMessageProp)) reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
  return TRUE;
}

BOOL WINAPI changeWindowMessageFilterEx(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT info) {
  if (info != nullptr && info->cbSize != sizeof(CHANGEFILTERSTRUCT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (action != MSGFLT_ALLOW && action != MSGFLT_DISALLOW && action != MSGFLT_RESET) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD owner = 0;
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A process changes the filter of its own windows only.
  GetWindowThreadProcessId(window, &owner);
  if (owner != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD status = MSGFLTINFO_NONE;
  std::wstring name = propName(message);
  bool open = GetPropW(window, name.c_str()) != nullptr;
  if (action == MSGFLT_ALLOW) {
    if (open) status = MSGFLTINFO_ALREADYALLOWED_FORWND;
    SetPropW(window, name.c_str(), reinterpret_cast<HANDLE>(1));
  } else if (action == MSGFLT_DISALLOW) {
    if (!open) status = MSGFLTINFO_ALREADYDISALLOWED_FORWND;
    RemovePropW(window, name.c_str());
  } else {
    std::vector<std::wstring> kept;
    EnumPropsExW(window, collect, reinterpret_cast<LPARAM>(&kept));
    for (const auto& k : kept) RemovePropW(window, k.c_str());
  }
  if (info != nullptr) info->ExtStatus = status;
  return TRUE;
}

}  // namespace

// The import slot the linker would otherwise fill from the system's libraries.
extern "C" {
extern void* const fillChangeWindowMessageFilterEx asm("__imp_ChangeWindowMessageFilterEx");
void* const fillChangeWindowMessageFilterEx = reinterpret_cast<void*>(&changeWindowMessageFilterEx);
}
