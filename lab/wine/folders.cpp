// The program data folder as Windows gives it to every process, services included.
//
// Wine builds a service's environment with ProgramData naming the public profile's folder, and its known-folder
// lookup follows it. Windows takes the folder from the profile list's "ProgramData" value in every process, services
// included; so does this fill-in, for the variable (set right as the program starts) and for the known folder.
// Every other folder, and any failure to read the value, goes to the system.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <vector>

namespace {

template <typename F>
F real(const wchar_t* module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(module), name)));
}

constexpr const wchar_t* kProfileList = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// The profile list's value, expanded; empty when it cannot be read.
std::vector<wchar_t> profileProgramData() {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kProfileList, L"ProgramData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                   nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kProfileList, L"ProgramData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                   value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

HRESULT WINAPI programData(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
  static auto getReal = real<decltype(&SHGetKnownFolderPath)>(L"shell32.dll", "SHGetKnownFolderPath");
  if (path == nullptr || !IsEqualGUID(id, FOLDERID_ProgramData)) return getReal(id, flags, token, path);
  auto value = profileProgramData();
  if (value.empty()) return getReal(id, flags, token, path);
  size_t n = wcslen(value.data()) + 1;
  auto* out = static_cast<PWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
  if (out == nullptr) {
    *path = nullptr;
    return E_OUTOFMEMORY;
  }
  wmemcpy(out, value.data(), n);
  *path = out;
  return S_OK;
}

// The variable as Windows sets it, before the program reads it.
const bool variableSet = [] {
  auto value = profileProgramData();
  if (!value.empty()) SetEnvironmentVariableW(L"ProgramData", value.data());
  return true;
}();

}  // namespace

// The headers declare this function without an import attribute, so callers reach it by its own name: the fill-in
// defines that name and the import slot both, and the system's import entry is never linked.
extern "C" {
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
  return programData(id, flags, token, path);
}
extern void* const fillSHGetKnownFolderPath asm("__imp_SHGetKnownFolderPath");
void* const fillSHGetKnownFolderPath = reinterpret_cast<void*>(&programData);
}
