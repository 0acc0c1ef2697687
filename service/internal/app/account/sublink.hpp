// The subscription link's sync with the backend: the link can be re-created there, after which the old one stops
// working. The revision record's fingerprints tell when the stored links differ, the account answer brings the new
// link, and a link that the panel calls unknown is held in doubt until a later record settles it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "core/clientapi/clientapi.hpp"

namespace app {

class Service;
class StateLock;

class LinkSync {
 public:
  explicit LinkSync(Service& core);

  // A revision record asked with `token` at `askedAt`; true when the links are settled.
  bool OnRevSub(const base::Context& ctx, const std::string& token, const clientapi::Rev& rev, std::string_view reason,
                base::WallTime askedAt);
  // Asks the revision record now (at most once per LinkCheckGap), after a random delay up to `maxDelay`.
  bool CheckLink(const base::Context& ctx, std::string_view reason, base::Duration maxDelay);
  // The panel called the link unknown while no check could settle it.
  void DoubtLink(const std::string& link, bool mobile, base::WallTime at);
  // The link of an account answer for `token`: taken when it replaces a stored one.
  bool SetSubURL(const std::string& token, std::string link);
  // Servers do not connect: true when a re-created link is ready to be used.
  bool RelinkAfterFail(const base::Context& ctx, bool mobileRoute);

  void NoteTokenLocked(const StateLock&, const std::string& token) { sublinkTok_ = token; }
  void ClearDoubtMainLocked(const StateLock&) { doubtMain_.clear(); }
  void ClearDoubtMobileLocked(const StateLock&) { doubtMobile_.clear(); }
  void ResetLocked(const StateLock&);

 private:
  bool revSubDone(const base::Context& ctx, const std::string& token, const clientapi::Rev& rev,
                  std::string_view reason);
  std::pair<std::string, bool> linkDiff(const std::string& token, const clientapi::RevSub& sub);
  bool syncAccount(const base::Context& ctx, const std::string& token, const std::string& sig, std::string_view reason);
  void settleDoubt(base::WallTime at);
  void relink(const std::string& link);

  Service& core_;
  // Under the state lock.
  std::optional<base::TimePoint> syncAt_;  // gaps are kept on the monotonic clock
  std::string syncSig_;
  bool syncOK_ = false;
  base::Duration syncWait_{0};
  bool saveErr_ = false;
  std::optional<base::TimePoint> checkAt_;
  std::string sublinkTok_;
  std::string relinking_;
  std::string doubtMain_;
  base::WallTime doubtMainAt_{};
  std::string doubtMobile_;
  base::WallTime doubtMobileAt_{};
};

}  // namespace app
