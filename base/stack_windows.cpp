// Call stacks on Windows: return addresses relative to the module, which the debug information turns into names
// (x86_64-w64-mingw32-addr2line -f -C -e <program> <offset>).
#include <windows.h>

#include <fmt/format.h>

#include "base/stack.hpp"

namespace base {

std::string CurrentStack() {
  void* frames[48];
  USHORT n = CaptureStackBackTrace(1, 48, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(frames[i]), &module);
    wchar_t path[MAX_PATH] = {};
    if (module != nullptr) GetModuleFileNameW(module, path, MAX_PATH);
    const wchar_t* base = path;
    for (const wchar_t* p = path; *p != 0; ++p)
      if (*p == L'\\' || *p == L'/') base = p + 1;
    auto offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module);
    if (!out.empty()) out += '\n';
    std::string name;
    for (const wchar_t* p = base; *p != 0; ++p) name += *p < 0x80 ? static_cast<char>(*p) : '?';
    out += fmt::format("{}+0x{:x}", name.empty() ? "?" : name, offset);
  }
  return out;
}

}  // namespace base
