// A TCP stream served by an event loop that waits with a Poller: single attempts that never block, as UdpSocket's
// own. A stream used this way is not read or written by its blocking calls meanwhile; closing it stays its owner's.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "net/socket.hpp"

namespace net {

// Nothing when no byte waits; 0 at the end of the stream.
base::Result<std::optional<size_t>> TryRead(TcpStream& stream, std::span<char> buffer);
// How much the system took; 0 when it has no room now.
base::Result<size_t> TryWrite(TcpStream& stream, std::string_view data);
// The socket for the poller; none for a stream that is not a system socket's.
std::optional<PollHandle> PollHandleOf(const TcpStream& stream);

}  // namespace net
