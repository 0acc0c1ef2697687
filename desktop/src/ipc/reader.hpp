// The connection's two tasks: the writer puts queued request lines on the pipe; the reader hands replies to their
// requests, reacts to "status" and "update", and forwards every event to the page.
#pragma once

#include "base/stream.hpp"
#include "desktop/src/ipc/core.hpp"

namespace svclink {

// The longest line either way, without its line feed.
inline constexpr size_t kMaxLine = 4194304;

// Ends when the queue is closed or a write fails; then closes the queue, so that later requests fail at once.
void WriterTask(const base::Context& ctx, base::Stream& stream, const base::Queue<std::string>& queue);

// Ends at the end of the stream, on a read failure or on a line that breaks the framing.
void ReaderTask(const base::Context& ctx, AppCore& core, base::Stream& stream);

// An "update" event's data says that an update is being installed.
bool UpdateInstalling(const json::Value& data);

}  // namespace svclink
