// The system folder and code pages on Windows.
#include <windows.h>

#include "base/utf16.hpp"
#include "doctor/collect/sys.hpp"

namespace doctor::collect {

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
  if (got == 0 || got > n) return std::string(text);
  out.resize(got - 1);
  return base::Narrow(out);
}

std::optional<std::vector<std::string>> regStrings(std::string_view path, std::string_view name) {
  std::wstring p = base::Wide(path), n = base::Wide(name);
  constexpr DWORD kFlags = RRF_RT_REG_MULTI_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
  DWORD type = 0, size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, p.c_str(), n.c_str(), kFlags, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, p.c_str(), n.c_str(), kFlags, &type, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size / sizeof(wchar_t));
  std::vector<std::string> out;
  if (type == REG_SZ) {
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    out.push_back(base::Narrow(data));
    return out;
  }
  // Strings each ended by a zero, the list by one more.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find(L'\0', at);
    if (end == std::wstring::npos) end = data.size();
    if (end == at) break;
    out.push_back(base::Narrow(std::wstring_view(data).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

uint32_t getOEMCP() { return GetOEMCP(); }
uint32_t getACP() { return GetACP(); }

std::string codepageToUTF8(std::string_view bytes, uint32_t codepage) {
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
