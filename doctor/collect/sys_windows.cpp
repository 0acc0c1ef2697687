// The system folder and code pages on Windows.
#include <windows.h>
// clang-format off
#include <lm.h>
// clang-format on

#include "base/utf16.hpp"
#include "doctor/collect/sys.hpp"

namespace doctor::collect {

// Wraps Windows calls so that callers work with narrow strings and plain values. The functions
// share no state. None reports an error: a failed call yields the usual system folder, the input
// text unchanged, or false.
std::string systemDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\System32";
  return base::Narrow(std::wstring_view(buf, n));
}

std::string expandEnv(std::string_view text) {
  std::wstring in = base::Wide(text);
  DWORD n = ExpandEnvironmentStringsW(in.c_str(), nullptr, 0);
  if (n == 0) return std::string(text);
  std::wstring out(n, L'\0');
  DWORD got = ExpandEnvironmentStringsW(in.c_str(), out.data(), n);
  // The environment can change between the measuring call and this one; a result above n means the
  // text no longer fitted.
  if (got == 0 || got > n) return std::string(text);
  // The count includes the terminating null, so a result of 5 leaves 4 characters.
  out.resize(got - 1);
  return base::Narrow(out);
}

bool joinedToDomain() {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success) return false;
  NetApiBufferFree(name);
  return status == NetSetupDomainName;
}

uint32_t getOEMCP() { return GetOEMCP(); }
uint32_t getACP() { return GetACP(); }
uint32_t getConsoleCP() { return GetConsoleCP(); }

std::string codepageToUTF8(std::string_view bytes, uint32_t codepage) {
  // MultiByteToWideChar treats a length of zero as an error, so empty input is answered before it.
  if (bytes.empty()) return std::string(bytes);
  int n = MultiByteToWideChar(codepage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n < 1) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  n = MultiByteToWideChar(codepage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  if (n < 1) return std::string(bytes);
  wide.resize(static_cast<size_t>(n));
  return base::Narrow(wide);
}

}  // namespace doctor::collect
