// The system version and the host name on Windows.
#include <windows.h>

#include <winsock2.h>

#include "base/utf16.hpp"
#include "doctor/collect/collect.hpp"

namespace doctor::collect {

std::string osVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get == nullptr) return {};
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);  // 284: the extended record
  if (get(&info) != 0) return {};
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::optional<std::string> hostName() {
  wchar_t buf[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
  return base::Narrow(std::wstring_view(buf, size));
}

}  // namespace doctor::collect
