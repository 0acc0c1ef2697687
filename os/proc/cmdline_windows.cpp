// The program's arguments and environment from their wide forms.
#include <windows.h>

#include <shellapi.h>

#include "base/utf16.hpp"
#include "os/proc/cmdline.hpp"

namespace proc {

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(base::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != 0;) {
    std::wstring_view entry(p);
    out.push_back(base::Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::string Getenv(const std::string& name) {
  std::wstring wideName = base::Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return base::Narrow(value);
    }
    value.resize(n);  // the size it needs, with its terminating zero
  }
}

}  // namespace proc
