// Windows' system facts: the physical DNS host name and the true version from RtlGetVersion, which, unlike
// GetVersionEx, no compatibility manifest can change.
#include <windows.h>

#include <string>

#include "base/utf16.hpp"
#include "os/handle/entry.hpp"
#include "service/internal/osinfo/osinfo.hpp"

namespace osinfo::sys {

std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return base::Narrow(name);
}

std::string Version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = handle::Entry<RtlGetVersionFn>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  if (!get) return {};
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (get(&info) != 0) return {};
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

}  // namespace osinfo::sys
