// System error texts on Windows, from the system's message table.
#include <windows.h>

#include "base/syserr.hpp"
#include "base/utf16.hpp"

namespace base {
namespace {

// Builds errors from Windows codes: both public functions end in systemText, which asks the system
// for its message and falls back to the bare number.
std::string systemText(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = Narrow(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  // The system allocated this buffer itself, so it is released here, once the text has been copied
  // out.
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "код " + std::to_string(code);
  return text;
}

}  // namespace

// GetLastError is read before FormatMessageW runs and can overwrite it.
Error LastSystemError(std::string what) { return SystemError(std::move(what), GetLastError()); }

Error SystemError(std::string what, uint32_t code) {
  return Error::System(std::move(what) + ": " + systemText(code), code);
}

}  // namespace base
