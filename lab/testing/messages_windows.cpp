// Reads what the lab's message-filter fill-in kept on a window.
#include <windows.h>

#include <string>

#include "lab/testing/messages.hpp"

namespace labtest {

bool OpenToLowerIntegrity(uintptr_t window, unsigned message) {
  std::wstring name = std::wstring(kOpenedMessageProp) + L"." + std::to_wstring(message);
  return GetPropW(reinterpret_cast<HWND>(window), name.c_str()) != nullptr;
}

}  // namespace labtest
