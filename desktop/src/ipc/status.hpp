// The one handler of every status: the last status for the tray and its actions, the tray's look, the system proxy's
// wish, the window after a sign-out, and the notices.
#pragma once

#include <optional>

#include "desktop/src/ipc/core.hpp"

namespace svclink {

// Runs on the connection's reader, for status events and replies to "status" in the order the service sent them.
void ApplyStatus(AppCore& core, const json::Value& value);

// The tray's icon has come: a subscription notice it refused is offered again with the last status. Waits for the
// shell's loop, so never on it.
void OfferOwedNotice(AppCore& core);

// What a status wants of the system proxy; none: no change. `oddAddress` is set when the service's address could not
// be used.
std::optional<sysproxy::Wish> ProxyWishFor(const tray::StatusLite& s, bool* oddAddress = nullptr);

}  // namespace svclink
