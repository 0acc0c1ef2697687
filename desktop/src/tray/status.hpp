// The part of the service's status that the desktop core reads, and the tests on it that the tray's look and its
// toggle share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace tray {

struct ErrorLite {
  std::string code;
  friend bool operator==(const ErrorLite&, const ErrorLite&) = default;
};
struct PortalLite {
  std::string state;
  friend bool operator==(const PortalLite&, const PortalLite&) = default;
};
struct SignedOutLite {
  std::string reason;
  friend bool operator==(const SignedOutLite&, const SignedOutLite&) = default;
};
struct ExpiryLite {
  std::string state;
  int64_t endedAt = 0;
  int64_t graceUntil = 0;
  bool trafficOut = false;
  bool graceWait = false;
  friend bool operator==(const ExpiryLite&, const ExpiryLite&) = default;
};
struct OfferLite {
  std::string profileId;
  std::string profileName;
  friend bool operator==(const OfferLite&, const OfferLite&) = default;
};

struct StatusLite {
  std::string state;
  std::string profileName;
  std::string mode;
  bool loggedIn = false;
  std::string httpProxy;
  std::optional<ErrorLite> error;
  std::optional<PortalLite> portal;
  std::string restartFor;
  std::optional<SignedOutLite> signedOut;
  std::optional<ExpiryLite> expiry;
  std::optional<OfferLite> autoOffer;
  friend bool operator==(const StatusLite&, const StatusLite&) = default;
};

// Reads a status value. Never fails: a value that does not fit in any member is the empty status.
StatusLite ReadStatus(const json::Value& value);

// The subscription has ended for good, or its grace traffic is used up.
bool SubscriptionEnded(const StatusLite& s);
// The subscription has ended and the service is still fetching the grace servers.
bool GraceWait(const StatusLite& s);
// A session is on or being made, so the toggle means "disconnect". An error that ends the account's service (expired,
// no subscription, no device slot, traffic limit, own proxy routes gone) does not count.
bool SessionOn(const StatusLite& s);

}  // namespace tray
