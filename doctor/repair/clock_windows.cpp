// Setting the system clock: the right to change it is held by administrators but off in their token until asked for.
#include <windows.h>

#include "base/syserr.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {
namespace {

base::Status enableTimeRight() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return base::Fail(base::LastSystemError("OpenProcessToken"));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  BOOL found = LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &tp.Privileges[0].Luid);
  // AdjustTokenPrivileges succeeds without granting a right the token lacks: the last error tells.
  BOOL adjusted = found && AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!found) return base::Fail(base::SystemError("LookupPrivilegeValueW", err));
  if (!adjusted || err == ERROR_NOT_ALL_ASSIGNED) return base::Fail(base::SystemError("AdjustTokenPrivileges", err));
  return base::Ok();
}

}  // namespace

base::Status setSystemClock(std::chrono::system_clock::time_point to) {
  if (auto st = enableTimeRight(); !st) return st;
  // FILETIME counts 100 ns from 1601; the system clock's epoch is 1970.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count() / 100 + kEpochDiff;
  FILETIME ft{.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff),
              .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return base::Fail(base::LastSystemError("FileTimeToSystemTime"));
  if (!SetSystemTime(&st)) return base::Fail(base::LastSystemError("SetSystemTime"));
  return base::Ok();
}

}  // namespace doctor::repair
