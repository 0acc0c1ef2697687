// Unix-domain stream sockets: the proxy core's API listens on one. Windows 10 has them; Wine refuses the family.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace net {

// A connection to the socket file at path (its full system path). The context bounds the connect.
base::Result<base::StreamPtr> DialUnix(const base::Context& ctx, const std::string& path);

// A listening Unix socket. Close wakes a blocked Accept, which then fails.
class UnixListener {
 public:
  virtual ~UnixListener() = default;
  virtual base::Result<base::StreamPtr> Accept(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// Listens at path. A file already there fails it, as does a path too long for the system; the error names the call
// that failed ("socket", "bind", "listen").
base::Result<std::unique_ptr<UnixListener>> ListenUnix(const std::string& path, int backlog = 16);

// Whether a socket can listen at path: listens, closes and removes the file again.
base::Status ProbeUnixListen(const std::string& path);

}  // namespace net
