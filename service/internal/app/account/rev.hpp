// Revision polling: the backend's small record of the subscriptions' revision, asked about every 90 s, so that the
// subscription is downloaded only when it has grown beyond the cached one.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "core/clientapi/clientapi.hpp"

namespace app {

class Service;
class StateLock;

class Revisions {
 public:
  explicit Revisions(Service& core);

  // The background task "rev".
  void Loop();
  void Poll();
  // A revision record asked for while ResetLocked had run `resets` times: adopts a number the cache covers, or plans
  // one download for a grown one. A record asked for before a later reset is the old account's, and is dropped.
  void OnRev(const clientapi::Rev& rev, uint64_t resets);

  int64_t SeenLocked(const StateLock&) const { return seen_; }
  // The newest number the backend marked urgent that the cache did not cover when last looked at, or 0.
  int64_t UrgentLocked(const StateLock&) const { return urgentRev_; }
  // Sign-out, or a login to another subscription: the numbers seen and an urgency were the old one's.
  void ResetLocked(const StateLock&);

 private:
  // Forgets an urgent number that the cache's list, however it came, already covers.
  void dropBroughtLocked(const StateLock&, int64_t cached);

  Service& core_;
  // Under the state lock.
  int64_t seen_ = 0;
  int64_t urgentRev_ = 0;
  uint64_t resets_ = 0;  // sign-outs and logins to another subscription, so that a download under way keeps no urgency
  bool planned_ = false;
  std::optional<base::TimePoint> fetchedAt_;  // the last download's start, on the monotonic clock
};

// d × [0.7, 1.3): spreads the polls of many clients; a duration of 0 or less is returned as it is.
base::Duration Jitter(base::Duration d);

}  // namespace app
