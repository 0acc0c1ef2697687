// The single-instance guard of a Windows session: a second start hands its arguments to the running copy's instance
// window and ends.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>

#include "desktop/src/shell/complain.hpp"
#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {

namespace {

constexpr ULONG_PTR kArgsCopy = 0x6B76;  // "kv": a second start's arguments
// The running copy makes its instance window right after it took the guard; a start in between waits for it.
constexpr DWORD kHandOverWaitMs = 10000;
constexpr DWORD kHandOverStepMs = 50;
// A copy still in its setup takes the message once its loop runs; one that never answers is given up on.
constexpr UINT kHandOverReplyMs = 30000;

// A second start hands its arguments to the running copy's instance window, waiting for a copy that is still
// starting (a --cleanup must reach it too). The window takes the message only from processes of its own integrity
// or higher, as Windows sends it by default.
bool handOver(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : "") + args[i];
  COPYDATASTRUCT data{kArgsCopy, static_cast<DWORD>(joined.size()), joined.data()};
  for (DWORD waited = 0;; waited += kHandOverStepMs) {
    if (HWND running = FindWindowW(kInstanceClass, nullptr)) {
      AllowSetForegroundWindow(ASFW_ANY);
      DWORD_PTR taken = FALSE;
      return SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                                 kHandOverReplyMs, &taken) != 0 &&
             taken == TRUE;
    }
    if (waited >= kHandOverWaitMs) return false;
    Sleep(kHandOverStepMs);
  }
}

std::vector<std::string> commandLine() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(base::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace

std::optional<HANDLE> TakeGuard(const std::string& appId) {
  HANDLE guard = CreateMutexW(nullptr, FALSE, wide(appId + "-sim").c_str());
  if (guard != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!handOver(commandLine())) shell::Complain("запущенная копия не приняла аргументы этого запуска");
    CloseHandle(guard);
    return std::nullopt;
  }
  return guard;
}

void ReleaseGuard(HANDLE guard) {
  if (guard != nullptr) CloseHandle(guard);
}

LRESULT Win32Shell::onHandOver(LPARAM lp) {
  auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (data == nullptr || data->dwData != kArgsCopy) return FALSE;
  std::string joined(static_cast<const char*>(data->lpData), data->cbData);
  // The list is never empty (the program comes first), so every piece between the separators is an argument, the
  // empty ones included.
  std::vector<std::string> args;
  for (size_t at = 0; !joined.empty() && at <= joined.size();) {
    size_t end = std::min(joined.find('\0', at), joined.size());
    args.push_back(joined.substr(at, end - at));
    at = end + 1;
  }
  handlers_.onSecondInstance(args);
  return TRUE;
}

}  // namespace win32
