// The system version, the host name and the time zone on Windows.
#include <windows.h>

#include <winsock2.h>

#include "base/utf16.hpp"
#include "doctor/collect/collect.hpp"
#include "os/handle/entry.hpp"

namespace doctor::collect {

// Reads the version, host name and time zone through Windows calls. The three functions are
// independent of one another. A failed version lookup gives an empty string, while the other two
// give no value at all.
std::string osVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // RtlGetVersion reports the real version, where GetVersionEx answers according to the program's
  // manifest.
  auto get = handle::Entry<RtlGetVersionFn>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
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

std::optional<std::pair<int64_t, std::string>> timeZone() {
  TIME_ZONE_INFORMATION tz{};
  if (GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return std::nullopt;
  // StandardName holds 32 characters, so the scan stops there even if no terminating null is
  // found.
  size_t n = 0;
  while (n < 32 && tz.StandardName[n] != 0) ++n;
  return std::make_pair(static_cast<int64_t>(tz.Bias), base::Narrow(std::wstring_view(tz.StandardName, n)));
}

}  // namespace doctor::collect
