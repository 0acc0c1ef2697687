// The test program's own console: made once with AllocConsole, its screen cleared before each run and read back with
// ReadConsoleOutputCharacterW after it. The test program's own streams stay where they were (its report's pipe).
#include <windows.h>

#include <mutex>

#include "base/utf16.hpp"
#include "lab/testing/console.hpp"
#include "os/proc/cmdline.hpp"

namespace labtest {
namespace {

struct Console {
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
};

// Handles that the child inherits: the console's input and its screen.
Console makeConsole() {
  HANDLE stdIn = GetStdHandle(STD_INPUT_HANDLE), stdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE stdErr = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  if (AllocConsole() == 0) return {};
  SetStdHandle(STD_INPUT_HANDLE, stdIn);
  SetStdHandle(STD_OUTPUT_HANDLE, stdOut);
  SetStdHandle(STD_ERROR_HANDLE, stdErr);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Console c;
  c.in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
  c.out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(c.out, &info) == 0) return {};  // a console with no host (no window driver)
  return c;
}

void clear(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(out, &info);
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y), done = 0;
  FillConsoleOutputCharacterW(out, L' ', cells, {0, 0}, &done);
  SetConsoleCursorPosition(out, {0, 0});
}

std::string screen(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(out, &info) == 0) return {};
  std::string text;
  std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), {0, y}, &got);
    std::wstring_view line(row.data(), got);
    while (!line.empty() && line.back() == L' ') line.remove_suffix(1);
    text += base::Narrow(line) + "\n";
  }
  return text;
}

}  // namespace

base::Result<ConsoleRun> RunOnConsole(const std::string& program, const std::vector<std::string>& args) {
  static std::mutex lock;
  static const Console console = makeConsole();
  if (console.out == INVALID_HANDLE_VALUE) return base::Fail("no console here", base::errc::kUnsupported);
  std::lock_guard hold(lock);
  clear(console.out);

  STARTUPINFOW start{};
  start.cb = sizeof(start);
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = console.in;
  start.hStdOutput = console.out;
  start.hStdError = console.out;
  std::wstring line = base::Wide(proc::CommandLine(program, args));
  PROCESS_INFORMATION pi{};
  ConsoleRun run;
  run.codePageBefore = GetConsoleOutputCP();
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &pi) == 0) {
    return base::Fail("CreateProcessW: " + std::to_string(GetLastError()));
  }
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.exitCode = code;
  run.codePageAfter = GetConsoleOutputCP();
  run.screen = screen(console.out);
  return run;
}

}  // namespace labtest
