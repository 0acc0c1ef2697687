// Who is at the other end of a control-channel connection, and the rules the rights checks read from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/stream.hpp"

namespace peer {

// Taken once, when the server admits a connection; copied freely and never changed afterwards.
struct Info {
  bool Local = false;     // passes every rule; no pipe client is ever given it
  bool Known = false;     // the client's token was read from the connection
  uint32_t PID = 0;       // for display: an id may name another process by now
  uint32_t Session = 0;   // the token's session
  std::string User;       // the token's user SID in text form; empty when the token could not be read
  bool Elevated = false;  // the Administrators group is enabled: the process runs with administrator rights
  bool Admin = false;     // the token holds the group, enabled or for deny only

  bool IsElevated() const { return Local || (Known && Elevated); }
  bool IsAdmin() const { return Local || (Known && (Admin || Elevated)); }
  // Evaluated at every call: a caller whose user switched away from the console loses the right at once.
  bool AtConsole() const;
  bool CanManage() const { return IsAdmin() || AtConsole(); }
  // The key of the per-user connection cap: "local", "?" for every unidentified client, the user SID, or "pid:N".
  std::string Key() const;
};

// The identity of a pipe connection's client; never fails (an unknown client gives the zero record).
Info Of(base::Stream& conn);

// The session attached to the physical console (0xFFFFFFFF when none). Replaceable for tests.
using ConsoleSessionFunc = std::function<uint32_t()>;
void SetConsoleSessionFunc(ConsoleSessionFunc f);
uint32_t ConsoleSession();

}  // namespace peer
