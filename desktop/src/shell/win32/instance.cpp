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
// A copy in the last moments of its exit refuses the arguments: this start waits for its guard to be free.
constexpr DWORD kGuardFreeWaitMs = 20000;
constexpr DWORD kGuardFreeStepMs = 100;

constexpr std::string_view kRunsElevated =
    "Orvanta VPN уже работает — от имени администратора. Откройте её значком у часов или выйдите из неё там же и "
    "запустите снова.";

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

class Win32GuardCalls : public GuardCalls {
 public:
  std::pair<HANDLE, DWORD> MakeMutex(const std::wstring& name) override {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    return {h, GetLastError()};
  }
  void Close(HANDLE h) override { CloseHandle(h); }
  bool HandOver(const std::vector<std::string>& args) override { return handOver(args); }
  void TellRunsElevated() override {
    MessageBoxW(nullptr, wide(std::string(kRunsElevated)).c_str(), L"Orvanta VPN",
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }
  void Pause(DWORD ms) override { Sleep(ms); }
};

// The running copy did not take the arguments: it may be ending, between its loop's end and its guard's release.
// Our own handle keeps the name alive, so whether the guard is free is seen by closing it and asking anew. Once it
// is free this start is the program, as a start during a quit is started after it; a copy that keeps the guard and
// never answers is given up on.
Guard followEndingCopy(const std::wstring& name, HANDLE guard, GuardCalls& calls) {
  calls.Close(guard);
  for (DWORD waited = 0; waited < kGuardFreeWaitMs; waited += kGuardFreeStepMs) {
    calls.Pause(kGuardFreeStepMs);
    auto [again, error] = calls.MakeMutex(name);
    if (again == nullptr) break;
    if (error != ERROR_ALREADY_EXISTS) return {.handle = again};
    calls.Close(again);
  }
  shell::Complain("запущенная копия не приняла аргументы этого запуска");
  return {};
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), flag) != args.end();
}

}  // namespace

GuardCalls& WindowsGuardCalls() {
  static Win32GuardCalls calls;
  return calls;
}

Guard TakeGuard(const std::string& appId, const std::vector<std::string>& args, GuardCalls& calls) {
  const std::wstring name = wide(appId + "-sim");
  auto [guard, error] = calls.MakeMutex(name);
  if (guard != nullptr && error == ERROR_ALREADY_EXISTS) {
    if (!calls.HandOver(args)) return followEndingCopy(name, guard, calls);
    calls.Close(guard);
    return {.handedOver = true};
  }
  if (guard == nullptr && error == ERROR_ACCESS_DENIED) {
    // The name exists with an access list that keeps us out: the copy that made it runs with an administrator's
    // token (an elevated installer started it, or "Run as administrator"). A second copy here would add a second
    // icon and fight it over the system proxy and autostart. Windows keeps its window from our messages too.
    if (calls.HandOver(args)) return {.handedOver = true};
    shell::Complain("запущенная копия работает от имени администратора и не принимает аргументы этого запуска");
    if (!has(args, "--hidden") && !has(args, "--cleanup") && !has(args, "--restore-proxy")) calls.TellRunsElevated();
    return {};
  }
  return {.handle = guard};
}

Guard TakeGuard(const std::string& appId) { return TakeGuard(appId, commandLine(), WindowsGuardCalls()); }

int SecondStartStatus(const std::vector<std::string>& args, bool handedOver) {
  if (handedOver) return 0;
  if (has(args, "--cleanup")) {
    shell::Say(
        "Orvanta VPN: очистка не сделана: запущенная копия программы её не приняла, системный прокси этого "
        "пользователя не возвращён. Закройте Orvanta VPN значком у часов и запустите --cleanup снова.");
  }
  return 1;
}

int SecondStartStatus(const Guard& guard) { return SecondStartStatus(commandLine(), guard.handedOver); }

void ReleaseGuard(HANDLE guard) {
  if (guard != nullptr) CloseHandle(guard);
}

LRESULT Win32Shell::onHandOver(LPARAM lp) {
  auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (data == nullptr || data->dwData != kArgsCopy) return FALSE;
  // Past the loop's end nothing would run the start: refused, the second start waits for the guard and runs itself.
  {
    std::lock_guard lock(mu_);
    if (loopEnded_) return FALSE;
  }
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
