// An HTTP client over a dial function: HTTP/1.1 and HTTP/2 (over TLS by ALPN, or cleartext with prior knowledge).
//
// Each request gets its own connection unless the client keeps idle ones (ClientOptions::idle): then a connection
// whose response was read to its end waits for the next request to the same place. A request is sent once, but for
// one that a kept connection lost unanswered (the server had closed it meanwhile): that one goes again on a new
// connection when it may be repeated (an idempotent method, or a stream HTTP/2 refused). No redirect is followed, no
// proxy is taken from the environment. Every failure names its stage by kind (kDialStage ... kBodyStage), keeps
// the cause's kinds (a certificate's, a reset's, kTimeout when a stage's own limit ran out) and, for the body, the
// bytes read before it (BytesReadOf).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http/headers.hpp"
#include "net/socket.hpp"
#include "net/tls/tls.hpp"

namespace http {

inline constexpr base::ErrorKind kDialStage{"HTTP: connecting failed"};
inline constexpr base::ErrorKind kTlsStage{"HTTP: TLS failed"};
inline constexpr base::ErrorKind kSendStage{"HTTP: sending the request failed"};
inline constexpr base::ErrorKind kHeadersStage{"HTTP: no response headers"};
inline constexpr base::ErrorKind kBodyStage{"HTTP: reading the body failed"};
// The stream was refused or reset by the server (HTTP/2 RST_STREAM or GOAWAY).
inline constexpr base::ErrorKind kStreamReset{"HTTP/2 stream reset"};

// The body bytes (decoded) that a failed request had read.
std::optional<uint64_t> BytesReadOf(const base::Error& error);

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
};

enum class Protocol {
  kAuto,   // https: ALPN h2 then http/1.1; http: HTTP/1.1
  kHttp1,  // HTTP/1.1 only
  kHttp2,  // https: ALPN h2 only; http: HTTP/2 with prior knowledge
};

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds tls{10'000};
  std::chrono::milliseconds headers{30'000};  // from sending the request to the end of the response headers
  std::chrono::milliseconds total{0};         // the whole request, body included; 0 means the caller's context only
  size_t maxHeaderBytes = 64 * 1024;
  uint64_t maxBody = 16 * 1024 * 1024;  // decoded bytes
};

// No bound but the request's context, for transfers that time themselves (probes, stall tests): every step within an
// hour, a body of any size.
inline constexpr Limits kContextBound{.connect = std::chrono::hours(1),
                                      .tls = std::chrono::hours(1),
                                      .headers = std::chrono::hours(1),
                                      .maxBody = UINT64_MAX};

// Connections kept between requests: none unless both are set.
struct Idle {
  std::chrono::milliseconds keep{0};  // how long an unused connection is kept
  size_t max = 0;                     // how many are kept at once; past it the longest idle one is closed
};

namespace wire {
class IdlePool;
}

struct ClientOptions {
  net::DialFunc dial;  // required
  std::string network = "tcp";
  tls::ClientConfig tls;  // serverName defaults to the URL's host; ALPN follows `protocol`
  Protocol protocol = Protocol::kAuto;
  Limits limits;
  bool gzip = true;  // ask for gzip and decode it; the body cap counts decoded bytes
  std::string userAgent;
  Idle idle;
};

// A response body read as it arrives. The end is an error of kind kEof; a body cut short fails with kBodyStage,
// often beside kEof too (the peer closed mid-way): BodyEnded tells the two apart.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) = 0;
  // Trailers, complete once the body has ended.
  virtual const Headers& Trailers() const = 0;
  virtual void Close() = 0;
};

struct Response {
  int status = 0;
  Headers headers;
  Headers trailers;
  std::string protocol;          // "http/1.1" or "h2"
  std::string body;              // filled by Do
  std::unique_ptr<Body> stream;  // set by Start, for the caller to read
  // The peer's certificate verdict when the TLS check was kept for after the handshake, and the chain it sent (DER,
  // leaf first) for a check at another moment.
  base::Status certificate;
  std::vector<std::string> peerChain;
};

// Whether a failed read of a Body is its proper end, not a failure: a body that the connection cut short is no end.
bool BodyEnded(const base::Error& error);

// A body read whole but never past cap + 1 bytes, so that an answer over the cap is told apart without reading it
// all; one that the client's own body limit cut also comes back cap + 1 bytes long. A body cut short is a failure.
// The body is closed.
base::Result<std::string> ReadCapped(const base::Context& ctx, Body& body, size_t cap);

// Copies share their kept connections.
class Client {
 public:
  explicit Client(ClientOptions options);

  // The same client, dialing through another function: a route through a tunnel or past it, for one attempt. It
  // keeps no connection: each request opens its own, and an HTTP/1.1 one asks for it to be closed after the answer.
  Client WithDial(net::DialFunc dial) const {
    ClientOptions o = options_;
    o.dial = std::move(dial);
    o.idle = {};
    return Client(std::move(o));
  }

  // Closes the connections kept idle, this client's and its copies', and keeps none of those still carrying a
  // request: after a change of network they may lead nowhere, and the next request dials anew.
  void DropIdle() const;

  // Sends the request and reads the whole body (at most limits.maxBody bytes).
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  // Sends the request and returns at the response headers; the body is read from Response::stream, under the
  // total limit still.
  base::Result<Response> Start(const base::Context& ctx, const Request& request) const;

 private:
  ClientOptions options_;
  std::shared_ptr<wire::IdlePool> idle_;  // none when nothing is kept
};

}  // namespace http
