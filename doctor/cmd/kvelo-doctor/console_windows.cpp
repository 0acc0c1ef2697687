// The Windows console: binary streams, console input read as UTF-16, and the consent prompt.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

#include "base/utf16.hpp"
#include "doctor/cmd/kvelo-doctor/console.hpp"
#include "doctor/collect/sys.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace doctor {

void prepareStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool stdinIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> readConsoleLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring line;
  wchar_t c = 0;
  DWORD got = 0;
  // Console input comes as UTF-16 whatever the code page, so «да» arrives whole.
  while (ReadConsoleW(in, &c, 1, &got, nullptr) && got == 1) {
    if (c == L'\n') return base::Narrow(line);
    if (c != L'\r') line.push_back(c);
  }
  if (line.empty()) return std::nullopt;
  return base::Narrow(line);
}

std::optional<std::string> readInputLine(std::string_view awaited) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  bool any = false;
  char c = 0;
  DWORD got = 0;
  // A byte at a time, so that nothing after the line is taken from the input.
  while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A pipe from cmd carries the console's code page, one from PowerShell often UTF-8.
  std::string text = collect::decodeAnswer(line, awaited);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

bool ownsConsoleAlone() {
  DWORD pids[2];
  return GetConsoleProcessList(pids, 2) == 1;
}

std::string desktopDir() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &path))) out = base::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

base::Result<int> runElevated(const std::vector<std::string>& args) {
  auto self = files::ModulePath();
  if (!self) return base::Fail(self.error());
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + proc::QuoteArg(a);
  return proc::RunElevated(*self, joined, "", 0, true);
}

}  // namespace doctor
