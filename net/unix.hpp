// Unix-domain stream sockets: the proxy core's API listens on one. Windows 10 has them; Wine refuses the family.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace net {

// A connection to the socket file at path (its full system path). The context bounds the connect.
base::Result<base::StreamPtr> DialUnix(const base::Context& ctx, const std::string& path);

// Whether a socket can listen at path: listens, closes and removes the file again.
base::Status ProbeUnixListen(const std::string& path);

}  // namespace net
