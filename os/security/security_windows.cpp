// Process identity on Windows: sessions and token queries.
#include <windows.h>

#include <sddl.h>
#include <wtsapi32.h>

#include <mutex>
#include <vector>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/handle/handle.hpp"
#include "os/security/security.hpp"

namespace security {

namespace {

// Fills Token from Windows access tokens and switches single privileges on for a while. TokenOf
// and CurrentToken open a token for query, hand the raw handle to an owner and let readToken
// collect the user, the group state and the session. Answers of variable length are fetched in two
// calls, one for the size and one for the data. PrivilegeScope works apart from this, with its own
// token handle and a lock shared by the whole process.
base::Result<std::vector<char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return base::Fail(base::LastSystemError("GetTokenInformation"));
  std::vector<char> buf(size);
  if (!GetTokenInformation(token, cls, buf.data(), size, &size)) {
    return base::Fail(base::LastSystemError("GetTokenInformation"));
  }
  return buf;
}

base::Result<Token> readToken(HANDLE token) {
  Token t;
  auto user = tokenInfo(token, TokenUser);
  if (!user) return base::Fail(user.error());
  // The SID pointer leads into the buffer that user holds, so the text is made while that buffer
  // is alive.
  t.user = SidText(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);

  // The Administrators group: enabled means elevated; deny-only means an administrator without elevation.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  // Goes in as the buffer's capacity and comes back as the length of the SID written.
  DWORD adminsSize = sizeof(admins);
  auto groups = tokenInfo(token, TokenGroups);
  // When the groups can't be read, both flags stay false and the token is still returned; a failed
  // user or session query ends the call with an error.
  if (groups && CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize)) {
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      const auto& g = list->Groups[i];
      if (!EqualSid(g.Sid, admins)) continue;
      if (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) {
        t.admin = true;
      } else if (g.Attributes & SE_GROUP_ENABLED) {
        t.admin = t.elevated = true;
      }
    }
  }
  DWORD session = 0, size = sizeof(session);
  if (!GetTokenInformation(token, TokenSessionId, &session, size, &size)) {
    return base::Fail(base::LastSystemError("GetTokenInformation"));
  }
  t.session = session;
  return t;
}

}  // namespace

base::Result<Token> ReadToken(void* token) { return readToken(token); }

std::string SidText(void* sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  // The conversion allocates the text, so it gets an owner before Narrow runs.
  handle::LocalPtr owned(text);
  return base::Narrow(text);
}

std::string NativeUserSid(uint32_t uid) { return "S-1-5-21-0-0-0-" + std::to_string(uid); }

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

base::Result<uint32_t> SessionOf(uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return base::Fail(base::LastSystemError("ProcessIdToSessionId"));
  return session;
}

uint32_t ActiveConsoleSession() { return WTSGetActiveConsoleSessionId(); }

base::Result<Token> TokenOf(uint32_t pid) {
  handle::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return base::Fail(base::LastSystemError("OpenProcess"));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return base::Fail(base::LastSystemError("OpenProcessToken"));
  handle::Handle token(raw);
  return readToken(token.get());
}

base::Result<Token> CurrentToken() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::Fail(base::LastSystemError("OpenProcessToken"));
  }
  handle::Handle token(raw);
  return readToken(token.get());
}

struct PrivilegeScope::State {
  // Declared first and so destroyed last: the token handle is closed before the next scope gets
  // its turn.
  std::unique_lock<std::mutex> turn;
  handle::Handle token;
  TOKEN_PRIVILEGES previous{};
  bool changed = false;
};

PrivilegeScope::PrivilegeScope(std::string_view name) {
  // Never deleted, so a scope used while static objects are being destroyed still finds a live
  // mutex.
  static std::mutex* turns = new std::mutex();
  state_ = std::make_unique<State>();
  // Held until State is destroyed. The mutex is not recursive, so a thread must not open a second
  // scope inside its first.
  state_->turn = std::unique_lock<std::mutex>(*turns);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  state_->token = handle::Handle(token);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, base::Wide(name).c_str(), &wanted.Privileges[0].Luid)) return;
  // Room for one entry is enough, because one privilege is asked for.
  DWORD size = sizeof(state_->previous);
  // Success with ERROR_NOT_ALL_ASSIGNED means the token lacks the privilege: nothing changed.
  if (AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(wanted), &state_->previous, &size) &&
      GetLastError() == ERROR_SUCCESS) {
    state_->changed = true;
  }
}

PrivilegeScope::~PrivilegeScope() {
  if (state_ && state_->changed) {
    // The saved state lists only what the first call modified. For a privilege that was already
    // enabled it is empty, and the privilege stays enabled.
    AdjustTokenPrivileges(state_->token.get(), FALSE, &state_->previous, sizeof(state_->previous), nullptr, nullptr);
  }
}

}  // namespace security
