// Windows: a console handle takes UTF-16 through WriteConsoleW; a file or a pipe takes the UTF-8 bytes.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/utf16.hpp"
#include "os/console/console.hpp"

namespace console {
namespace {

void writeConsole(HANDLE h, std::string_view text) {
  std::wstring wide = base::Wide(text);
  // The console takes a bounded amount per call; large texts go in parts.
  constexpr size_t kPart = 8192;
  for (size_t at = 0; at < wide.size();) {
    size_t n = std::min(kPart, wide.size() - at);
    // Never split a surrogate pair between two calls.
    if (n < wide.size() - at && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD written = 0;
    if (WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) == 0 || written == 0) return;
    at += written;
  }
}

void writeBytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (WriteFile(h, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20)), &written, nullptr) ==
            0 ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

void Write(Stream stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) {
    writeConsole(h, text);
  } else {
    writeBytes(h, text);
  }
}

}  // namespace console
