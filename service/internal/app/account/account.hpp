// The account as the desktop program sees it: one cached answer of the backend with a time to live, refreshed in the
// background, one request at a time, and the start gate that lets the first download wait for the first answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/sync.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/ipc/account.hpp"

namespace app {

class Service;
class StateLock;

class AccountCache {
 public:
  explicit AccountCache(Service& core);

  // What the backend's ask came to.
  enum class Outcome { kNone, kAnswered, kRejected };
  struct Asked {
    ipc::AccountInfo info;
    bool ok = false;
    Outcome outcome = Outcome::kNone;
  };

  // The method `account`: never an error, at worst the empty record.
  ipc::AccountInfo For(const base::Context& ctx, bool fresh);
  // One ask with `token`: with `wait` for the request slot, with `force` past the one-second reuse.
  Asked Fetch(const base::Context& ctx, const std::string& token, bool wait, bool force);
  // One ask in the background form: never waits for the slot.
  void Refresh();
  // One ask that waits for the slot: before each periodic download.
  void AskFirst();

  // The start-up ask: armed by the start when a login is stored, run as "account-start".
  void ArmStartGate();
  void StartAsk();
  void OpenStartGate();
  // Holds a download until the start-up ask has answered, the service stops or its time is up.
  void WaitStartAsk();

  // A rename that the backend took with `token`: an ask on its way keeps the new name, and the cached record takes
  // it. False when no cached record was updated.
  bool NoteRename(const std::string& token, const std::string& name);
  // Shortens the cached record's time to live to at most `limit`, while `token` is current.
  void Expire(const std::string& token, base::Duration limit);

  // The cached record, none when there is none.
  const ipc::AccountInfo* CachedLocked(const StateLock&) const { return entry_ ? &entry_->info : nullptr; }

  // Drops the cached record: the token changed or the login ended.
  void ForgetLocked(const StateLock&);
  // Wakes the expiry loop after each successful answer.
  const base::Wake& ExpiryWake() const { return expiryWake_; }

 private:
  struct Entry {
    ipc::AccountInfo info;
    base::TimePoint at;
    base::Duration ttl;
  };

  Service& core_;
  base::Queue<int> slot_{1};  // the one /account request
  base::Wake expiryWake_;

  // Under the state lock.
  std::shared_ptr<const Entry> entry_;
  base::TimePoint failAt_{};
  base::TimePoint askAt_{};
  bool later_ = false;
  uint64_t renames_ = 0;
  std::string renamedTo_;
  std::optional<base::Signal> startGate_;
  base::TimePoint startUntil_{};
};

// The record of an answer, fetched at `at` (Unix seconds).
ipc::AccountInfo AccountRecord(const clientapi::Account& a, int64_t at);

}  // namespace app
