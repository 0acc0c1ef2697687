// One request on its own connection, as each protocol carries it. Internal to the client.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "net/http/client.hpp"

namespace http::wire {

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string authority;  // the Host header / :authority
  std::string path;       // path and query, "/" at least
};

// The response once its headers are in; the body follows as the peer sends it (not decoded).
class Exchange {
 public:
  virtual ~Exchange() = default;
  int status = 0;
  Headers headers;
  // Some body bytes; 0 at the body's proper end (an early end is an error).
  virtual base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buffer) = 0;
  virtual const Headers& Trailers() const = 0;
  virtual void Close() = 0;
};

// Both send the request under `ctx` and wait for the headers under `headersCtx`; failures carry kSendStage or
// kHeadersStage.
base::Result<std::unique_ptr<Exchange>> Http1(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits);
base::Result<std::unique_ptr<Exchange>> Http2(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits);

}  // namespace http::wire
