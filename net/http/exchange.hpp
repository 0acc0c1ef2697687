// Requests on one connection, as each protocol carries them. Internal to the client.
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

// The response once its headers are in; the body follows as the peer sends it (not decoded). A connection carries one
// request at a time: once a body has ended, the connection may carry the next one.
class Exchange {
 public:
  virtual ~Exchange() = default;
  int status = 0;
  Headers headers;
  // Some body bytes; 0 at the body's proper end (an early end is an error).
  virtual base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buffer) = 0;
  virtual const Headers& Trailers() const = 0;
  virtual void Close() = 0;

  // Once the body has ended: whether both ends let the connection carry another request.
  virtual bool Reusable() const = 0;
  // On a connection kept idle, before Next: takes in what the peer sent meanwhile (all that has arrived, without
  // waiting for more); false once the peer has closed it or will take no more requests on it, or when its stream
  // cannot be looked at without waiting.
  virtual bool StillOpen() = 0;
  // Sends another request on a reusable connection, as Http1 and Http2 send the first.
  virtual base::Status Next(const base::Context& ctx, const base::Context& headersCtx, const Target& target,
                            const Request& request) = 0;
  // After a failed request: nothing of an answer came back, so the peer either never took the request or dropped it
  // unanswered.
  virtual bool Unanswered() const = 0;
  // After a failed request: the peer said it did not act on it (HTTP/2 refused the stream).
  virtual bool Refused() const = 0;
};

// Both send the request under `ctx` and wait for the headers under `headersCtx`; failures carry kSendStage or
// kHeadersStage. An HTTP/1.1 connection asks to be closed after its one request unless it is to be `kept`.
base::Result<std::unique_ptr<Exchange>> Http1(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits, bool kept = false);
base::Result<std::unique_ptr<Exchange>> Http2(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits);

}  // namespace http::wire
