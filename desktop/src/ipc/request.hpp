// Requests to the service: numbering, filing until the reply, the method's time-out, and the post-processing of the
// settings replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/src/ipc/core.hpp"

namespace svclink {

// Whole seconds that a reply to the method may take.
int MethodTimeoutSecs(std::string_view method);

// The raw request: no test of the connection's state and no post-processing. Replies to "status" reach the status
// handling in the reader, in the order the service sent them.
Outcome SvcRequest(AppCore& core, const std::string& method, const json::Value& params, base::Duration timeout,
                   const base::Context& ctx = base::Context::Background());

// The core's one way to call the service: refused at once unless connected, with the method's time-out, and the
// settings replies post-processed.
Outcome SvcCall(AppCore& core, const std::string& method, const json::Value& params,
                const base::Context& ctx = base::Context::Background());

// The page's command: only the methods the page may call.
Outcome IpcCall(AppCore& core, const std::string& method, const json::Value& params,
                const base::Context& ctx = base::Context::Background());

// After a successful settings.get or settings.set: remembers lastProfileId and brings autostart in line; the result
// with the effective autostart when the reconciliation gave one.
json::Value SettingsPostProcess(AppCore& core, json::Value result, std::optional<bool> requestedAutostart);

// The request line, without its line feed.
std::string RequestLine(uint64_t id, std::string_view method, const json::Value& params);

}  // namespace svclink
