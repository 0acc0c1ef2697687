// The single-instance guard of a Windows session: a second start hands its arguments to the running copy's instance
// window and ends.
#include <windows.h>

#include <shellapi.h>

#include "desktop/src/shell/win32/shell_win32.hpp"

namespace win32 {

namespace {

constexpr ULONG_PTR kArgsCopy = 0x6B76;  // "kv": a second start's arguments

// A second start hands its arguments to the running copy's instance window.
bool handOver(const std::vector<std::string>& args) {
  HWND running = FindWindowW(kInstanceClass, nullptr);
  if (running == nullptr) return false;
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : "") + args[i];
  COPYDATASTRUCT data{kArgsCopy, static_cast<DWORD>(joined.size()), joined.data()};
  AllowSetForegroundWindow(ASFW_ANY);
  SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  return true;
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
    handOver(commandLine());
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
  std::vector<std::string> args;
  for (size_t at = 0; at <= joined.size();) {
    size_t end = joined.find('\0', at);
    if (end == std::string::npos) end = joined.size();
    if (end > at || at < joined.size()) args.push_back(joined.substr(at, end - at));
    at = end + 1;
  }
  handlers_.onSecondInstance(args);
  return TRUE;
}

}  // namespace win32
