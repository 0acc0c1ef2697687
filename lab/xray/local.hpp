// The API's own listener: a loopback TCP port, or a Unix socket when its address starts with '/'.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/stream.hpp"

namespace xray {

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual base::Result<base::StreamPtr> Accept(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// Listens at "host:port" or "/path". The error's message is the core's: "listen tcp ADDR: bind: ..." or
// "listen unix PATH: bind: ...". A socket file left by an earlier run is not removed, so it fails the start.
base::Result<std::unique_ptr<StreamListener>> ListenApi(const std::string& address);

// The Unix socket half.
base::Result<std::unique_ptr<StreamListener>> ListenUnix(const std::string& path);
// A connection to a Unix socket, for the live commands.
base::Result<base::StreamPtr> DialUnix(const std::string& path);

}  // namespace xray
