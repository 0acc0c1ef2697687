// Process identity on the native target: one console session (1) for everyone, users known by uid.
#include <sys/stat.h>
#include <unistd.h>

#include "base/syserr.hpp"
#include "os/security/security.hpp"

namespace security {

namespace {
// Answers identity questions from uids alone, without opening any token. TokenOf takes the uid
// from the owner of the process's /proc directory, CurrentToken takes the effective uid, and both
// pass it to NativeToken. A pid without such a directory gives an error named after the matching
// Windows call.
constexpr uint32_t kConsoleSession = 1;
}  // namespace

Token NativeToken(uint32_t uid) {
  Token t;
  t.user = NativeUserSid(uid);
  // Both flags come from one test, so neither can be set without the other: another user's uid
  // gets false for both.
  t.admin = t.elevated = uid == 0 || uid == geteuid();
  t.session = kConsoleSession;
  return t;
}

std::string NativeUserSid(uint32_t uid) {
  // Tested before the own uid, so a process running as root is reported as S-1-5-18 and not as
  // Administrators.
  if (uid == 0) return std::string(kSystemSid);
  if (uid == geteuid()) return std::string(kAdministratorsSid);
  return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

base::Result<uint32_t> SessionOf(uint32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    return base::Fail(base::SystemError("ProcessIdToSessionId", base::win::kInvalidParameter));
  }
  return kConsoleSession;
}

uint32_t ActiveConsoleSession() { return kConsoleSession; }

base::Result<Token> TokenOf(uint32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    return base::Fail(base::SystemError("OpenProcess", base::win::kInvalidParameter));
  }
  return NativeToken(st.st_uid);
}

base::Result<Token> CurrentToken() { return NativeToken(geteuid()); }

struct PrivilegeScope::State {};
PrivilegeScope::PrivilegeScope(std::string_view) {}
PrivilegeScope::~PrivilegeScope() = default;

}  // namespace security
