// The one connection to the service for the whole life of the program: open, check, greet, subscribe, serve until it
// ends, clean up, and open the next after a growing pause, or end the program when an update is being installed.
#pragma once

#include <functional>
#include <memory>

#include "base/context.hpp"
#include "base/stream.hpp"
#include "desktop/src/ipc/core.hpp"

namespace svclink {

inline constexpr int kProto = 1;
inline constexpr auto kFirstPause = std::chrono::milliseconds(300);
inline constexpr auto kLongestPause = std::chrono::seconds(2);
inline constexpr auto kMismatchPause = std::chrono::seconds(5);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// How a connection is opened: transport::Open for the program, another for tests.
using Opener = std::function<base::Result<base::StreamPtr>(const base::Context&)>;

// Runs until the context ends or an update is being installed (then after exitForUpdate).
void ConnectTask(const base::Context& ctx, const std::shared_ptr<AppCore>& core, const Opener& open);

}  // namespace svclink
