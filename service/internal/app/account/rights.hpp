// Who may do what beyond managing the VPN: the account-bound actions belong to the Windows user who logged the
// service in (the owner) or to an elevated caller, and undoing a repair to the user who applied it, with the rights
// its action needs. A call made inside the service carries no caller and passes every rule.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

// A refusal: the answer, and the warning the service logs for it (with the caller's session or the fix id).
struct Refusal {
  ipc::ErrorInfo error;
  std::string logLine;
};

// Levels of privilege a repair's undo asks for: 0 the manage right, 1 an administrator, 2 an elevated caller.
bool PeerHas(const peer::Info* caller, int level);

// The caller's SID when it may own the login (a known caller with a SID of the plain form), else empty.
std::string OwnerOf(const peer::Info* caller);

// Device rename, support, the cabinet links other than the e-mail page, and the own proxy: with no owner known
// every caller passes.
std::optional<Refusal> OwnerOnly(const peer::Info* caller, std::string_view owner);
// The e-mail page of the cabinet: with no owner known only elevated and in-process callers pass.
std::optional<Refusal> OwnerStrict(const peer::Info* caller, std::string_view owner);

// The repairs applied since the service started and who applied them: the newest 100.
class FixBook {
 public:
  static constexpr size_t kKept = 100;

  // Remembers the successful repairs of a run with the caller's SID.
  void Remember(const std::vector<ipc::FixResult>& results, const peer::Info* caller);
  // Whether the caller may undo this repair.
  std::optional<Refusal> MayUndo(const peer::Info* caller, std::string_view fixId) const;

 private:
  struct Owner {
    std::string user;
    std::string action;
  };
  std::map<std::string, Owner, std::less<>> owners_;
  std::deque<std::string> order_;  // oldest first
};

// The level a repair's action asks of the caller who undoes it.
int UndoLevel(std::string_view action);

}  // namespace app
