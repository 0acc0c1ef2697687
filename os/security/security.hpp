// Who a process is: its session, the user of its token, and whether that token holds administrator rights.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace security {

// Well-known SIDs in their text form.
inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kInteractiveSid = "S-1-5-4";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

// The session that has no one at the console.
inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

// What a token says about its user.
struct Token {
  std::string user;       // the user SID in text form
  bool elevated = false;  // the Administrators group is enabled: the process runs with administrator rights
  bool admin = false;     // the group is present, enabled or deny-only: the user is an administrator
  uint32_t session = 0;   // the Windows session the token belongs to
};

uint32_t CurrentProcessId();
// The Windows session a process runs in.
base::Result<uint32_t> SessionOf(uint32_t pid);
// The session attached to the physical console, or kNoSession.
uint32_t ActiveConsoleSession();

// The token of a process (opened with the limited query right) or of this process.
base::Result<Token> TokenOf(uint32_t pid);
base::Result<Token> CurrentToken();
// What a token handle (a HANDLE opened with the query right) says. Windows only.
base::Result<Token> ReadToken(void* token);

// This process runs as the local system account.
bool RunsAsSystem();
// This process runs with administrator rights.
bool RunsElevated();

// Enables one privilege of this process's token (such as "SeRestorePrivilege") while the scope lives, and puts its
// earlier state back at the end. The token is shared by every thread, so scopes are held one at a time in the
// process. A privilege the token lacks is no error here: the call that needs it then fails on its own. Natively
// nothing happens.
class PrivilegeScope {
 public:
  explicit PrivilegeScope(std::string_view name);
  ~PrivilegeScope();
  PrivilegeScope(const PrivilegeScope&) = delete;
  PrivilegeScope& operator=(const PrivilegeScope&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A SID (a PSID on Windows) in its text form; empty when it cannot be converted. Windows only.
std::string SidText(void* sid);

// The native target's stand-in for SIDs: uid 0 is the local system account, this process's own uid (when not 0) an
// administrator, any other uid an ordinary user S-1-5-21-0-0-0-<uid>.
std::string NativeUserSid(uint32_t uid);
// The native stand-in's token of a uid: its SID, administrator rights for uid 0 and this process's own uid, and the
// one console session. Native only.
Token NativeToken(uint32_t uid);

}  // namespace security
