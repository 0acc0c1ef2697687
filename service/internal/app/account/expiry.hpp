// The subscription's end as the service sees it: running, in its grace days, or ended; kept across restarts in
// sub-end.json with the mark of the server to reconnect once the user renews, and the timers that re-ask the
// account and refetch the subscription around those moments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"

namespace app {

class Service;
class StateLock;

// One known end of the subscription; replaced whole on every change.
struct ExpiryState {
  std::string State;  // "grace" or "ended"
  int64_t EndedAt = 0;
  int64_t GraceUntil = 0;
  bool TrafficOut = false;

  friend bool operator==(const ExpiryState&, const ExpiryState&) = default;
};

// The server to connect once the subscription is renewed, tied to one login.
struct ReconnectMark {
  std::string Profile;
  std::string Account;  // accountKey of the login that set it
  int64_t At = 0;
};

// A key that ties a mark to one login without storing its token: 12 hex digits, empty for an empty token.
std::string AccountKey(std::string_view token);
// The end state an account answer tells, if any.
std::optional<ExpiryState> ExpiryFrom(const clientapi::Account& a);

class Expiry {
 public:
  explicit Expiry(Service& core);

  // ---- Start and login ----
  void Load();
  // The state a new login or a sign-out starts from.
  void ResetLocked(const StateLock&);
  // The same for a login again to the same subscription, which renews nothing: its known end stays, with the
  // fresh list it may still wait for, until the account says otherwise.
  void ReloginLocked(const StateLock&);
  // Writes or removes sub-end.json; the caller holds the secrets lock.
  void WriteSubEnd();
  void SaveSubEndLater();

  // ---- The account's word ----
  // Applies an answer for `token`; true when the subscription was renewed.
  bool ApplyAccountState(const std::string& token, const clientapi::Account& a);

  // ---- What the rest of the core asks ----
  // The error that refuses a connection: the end state's blocking error, or the wait for the grace servers.
  std::optional<ipc::ErrorInfo> ConnectRefusalLocked(const StateLock&);
  // The end state's blocking error alone: an ended subscription, or grace with its traffic spent.
  std::optional<ipc::ErrorInfo> BlockingLocked(const StateLock&) const;
  bool NeedFreshLocked(const StateLock&) const { return needFresh_; }
  // A session ended for an account reason, wanting this profile; a new connect forgets it.
  void NoteAccountEndedLocked(const StateLock&, const std::string& profile);
  void ForgetAccountEndedLocked(const StateLock&) {
    accountEndedAt_ = 0;
    accountEndedID_.clear();
  }
  bool MarkReconnectLocked(const StateLock&, const std::string& profile);
  void ClearReconnect(std::string_view why);
  // The same in two steps, for a caller that must take the mark away under its own hold of the lock: true when there
  // was one, and the caller then calls ReconnectCleared outside the lock, which logs and saves the change.
  bool ClearReconnectLocked(const StateLock&);
  void ReconnectCleared(std::string_view why);
  std::optional<std::string> ReconnectWantedLocked(const StateLock&) const;
  int64_t EndPassedLocked(const StateLock&, int64_t now) const;
  std::optional<int64_t> GraceWaitLocked(const StateLock&, int64_t now) const;
  std::optional<int64_t> GraceLikeLocked(const StateLock&, int64_t now) const;
  std::optional<ipc::ExpiryInfo> InfoLocked(const StateLock&, int64_t now) const;
  std::optional<ipc::ErrorInfo> ErrorLocked(const StateLock&, int64_t now, std::optional<ipc::ErrorInfo> err) const;
  // A subscription download stored an account error for the current link; a download succeeded.
  void SubFailedLocked(const StateLock&, int64_t now);
  void SubServedLocked(const StateLock&);
  // After a successful download of the current link: the fresh list has come, and a waiting sync is woken.
  void DownloadedLocked(const StateLock&);
  bool GraceLocked(const StateLock&) const { return expiry_ && expiry_->State == "grace"; }
  // A subscription-end state (grace or ended) is held.
  bool EndHeldLocked(const StateLock&) const { return expiry_ != nullptr; }

  // ---- Timers and re-asks ----
  void Loop();
  // The next planned ask after the last one (none: zero); nothing when no ask is planned.
  std::optional<base::Duration> NextCheck(base::TimePoint last);
  void AskSoon();
  void AskAfterStub();
  void AskIfEnded(const base::Context& ctx);
  void Recheck();
  void GraceRefetch();
  void AfterRenewal();
  void SyncSub(const std::string& reason);

 private:
  int64_t nowUnix() const;
  bool refetchAndApply(const std::string& reason);
  void connectAfterRenewal(std::string profile);
  bool subscriptionSessionLocked(const StateLock&) const;
  void failSessionLater(const char* task, const ipc::ErrorInfo& err, bool keepConnected);
  bool askDueLocked(const StateLock&);

  Service& core_;
  base::Wake subSyncWake_;

  // Under the state lock.
  std::shared_ptr<const ExpiryState> expiry_;
  std::shared_ptr<const ReconnectMark> reconnect_;
  bool botActive_ = false;
  int64_t endSeen_ = 0;
  bool needFresh_ = false;
  int64_t accountEndedAt_ = 0;
  std::string accountEndedID_;
  // On the monotonic clock: a wall clock set back would hold them off for as long.
  std::optional<base::TimePoint> checkAt_;  // the last re-ask of AskSoon and AskIfEnded
  std::optional<base::TimePoint> kickAt_;   // the last Recheck
  bool subSyncing_ = false;
  bool graceRefetching_ = false;
};

}  // namespace app
