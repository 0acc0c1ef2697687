// The small pieces of a core run that other parts share: fresh random logins and ids, and the reading of a core
// that ended.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {

// The service's own failure, as every session step shows it.
ipc::ErrorInfo InternalError();
// A call about the user's own proxy when none is kept.
ipc::ErrorInfo OwnNotConfigured();

// n random bytes as 2n lower-case hexadecimal digits.
std::string randHex(size_t n);

// What a core that ended during its start says about itself: the error to show and what the round does next.
struct ExitReading {
  ipc::ErrorInfo err;
  StartOutcome outcome = StartOutcome::kNext;
};
// How a core that ended during start-up failed; `tun` when it was started with a TUN inbound.
ExitReading exitError(std::span<const std::string> lines, std::string_view os, bool tun);

// Logs a core's end with the most telling of its last lines, when there is one, and its exit code.
void logExit(base::Level level, std::string_view message, const XrayProc& proc);

}  // namespace app
