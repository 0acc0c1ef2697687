// How fast a server accepts TCP connections outside the tunnel: a few connects, each closed at once, and their
// median time.
#pragma once

#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "core/health/health.hpp"
#include "net/socket.hpp"

namespace health {

// tries zero or less means 3, perTry zero or less means 3 s. The verdict is "ok", "tcp" or "error"; TCPms is the
// median of the connects that succeeded.
Result TCPPing(const base::Context& ctx, const net::DialFunc& dial, const net::LookupFunc& lookup,
               std::string_view host, int port, int tries, base::Duration perTry);

// The median of a list of milliseconds, at least 1.
int64_t Median(std::vector<int64_t> times);

}  // namespace health
