// The two ways to the runtime.
#include "desktop/src/shell/win32/loader.hpp"

#include <array>
#include <cstdlib>

#include "base/utf16.hpp"
#include "os/files/files.hpp"
#include "os/handle/entry.hpp"

namespace win32 {

namespace {

constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

using WithOptions = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, IUnknown*, IUnknown*);
using Internal = HRESULT(STDAPICALLTYPE*)(bool, int, PCWSTR, IUnknown*, IUnknown*);

// The machine-wide registration wins over the user's; a root without the key, or with an empty or
// non-string value, is passed over. The result is empty when neither root names a folder.
std::wstring registeredFolder() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    // The 32-bit registry view is asked for explicitly, so a 64-bit process looks there too.
    if (RegOpenKeyExW(root, kClientState, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) continue;
    std::array<wchar_t, 1024> value{};
    // The size held back keeps the last element zero, so the text ends even if the stored value
    // has no terminator.
    DWORD size = sizeof(value) - sizeof(wchar_t), type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && value[0] != 0) return value.data();
  }
  return {};
}

}  // namespace

bool RuntimeVersionOk(const std::string& version) {
  const std::array<long, 4> least = {86, 0, 616, 0};
  size_t at = 0;
  for (long want : least) {
    size_t dot = version.find('.', at);
    std::string part = version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    long have = std::strtol(part.c_str(), nullptr, 10);
    if (have != want) return have > want;
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
  return true;
}

// The caller's reference to the handler is released exactly once on every path, failures included.
bool CreateEnvironment(const std::string& userDataFolder, IUnknown* handler) {
  std::wstring data = base::Wide(userDataFolder);
  HRESULT hr = E_FAIL;
  if (auto dir = files::ModuleDir()) {
    std::wstring loader = base::Wide(files::Join(*dir, "WebView2Loader.dll"));
    if (HMODULE m = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      // A loader that is missing or lacks this entry falls through to the registered runtime; once
      // called, its result is final.
      if (auto create = handle::Entry<WithOptions>(m, "CreateCoreWebView2EnvironmentWithOptions")) {
        hr = create(nullptr, data.c_str(), nullptr, handler);
        handler->Release();
        return SUCCEEDED(hr);
      }
    }
  }
  std::wstring folder = registeredFolder();
  size_t slash = folder.find_last_of(L"\\/");
  std::string version = base::Narrow(slash == std::wstring::npos ? folder : folder.substr(slash + 1));
  if (folder.empty() || !RuntimeVersionOk(version)) {
    handler->Release();
    return false;
  }
  std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);  // kept loaded
  auto create = handle::Entry<Internal>(m, "CreateWebViewEnvironmentWithOptionsInternal");
  if (create != nullptr) hr = create(true, 0, data.c_str(), nullptr, handler);
  handler->Release();
  return create != nullptr && SUCCEEDED(hr);
}

}  // namespace win32
