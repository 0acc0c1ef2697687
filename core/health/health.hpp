// The system's network checks: the tunnel probe through a core's local SOCKS5 inbound and the direct check of a
// server's endpoint. A check never fails: every outcome, bad input and cancellation included, is a verdict with a
// short Russian detail for the user and the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"

namespace health {

namespace verdict {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kSlow = "slow";
inline constexpr std::string_view kZombie = "zombie";
inline constexpr std::string_view kError = "error";  // nothing was learnt: bad input, this computer, cancelled
inline constexpr std::string_view kTCP = "tcp";
inline constexpr std::string_view kTLS = "tls";
}  // namespace verdict

struct Result {
  std::string Verdict;
  int64_t TCPms = 0;    // endpoint check: TCP connect time; TCP ping: the median
  int64_t TLSms = 0;    // endpoint check: the handshake
  int64_t HTTPms = 0;   // tunnel probe: the probe address, when it answered 200 or 204 completely
  int64_t SitesOK = 0;  // tunnel probe: sites that answered completely with 200 to 499
  int64_t Sites = 0;    // tunnel probe: sites in the test list
  int64_t Kbps = 0;     // tunnel probe: download speed, 0 when not measured
  std::string Detail;   // at most 200 characters
  base::Duration Duration{};
  bool Local = false;  // tunnel probe: the core's own inbound did not take the probe
};

struct Tests {
  std::string ProbeURL;                           // empty: the built-in probe address
  std::optional<std::vector<std::string>> Sites;  // absent: the three built-in sites; empty: none
  std::string DownloadURL;                        // empty: no speed test
  base::Duration Timeout{};                       // positive: replaces each request's own time-out
  bool Once = false;                              // do not repeat an unanswered probe address
};

// The tunnel probe through socksAddr ("host:port", with a login as SocksAddrWithAuth writes it).
Result ViaSocks(const base::Context& ctx, std::string_view socksAddr, const Tests& tests);
// The same probe through any way into a tunnel (a host's own core, say): a connection it refuses counts against the
// tunnel, as nothing tells this computer's part apart.
Result ViaDial(const base::Context& ctx, const net::DialFunc& dial, const Tests& tests);

// TCP to host:port over IPv4 (through dial, or directly), then a TLS handshake whose certificate check only adds a
// warning to an "ok". An empty sni derives the name from the host (none for an IP literal). A server that speaks no
// TLS (Shadowsocks, plain VMess) is judged by its TCP step alone.
Result EndpointVia(const base::Context& ctx, const net::DialFunc& dial, std::string_view host, int port,
                   std::string_view sni, bool speaksTLS = true);

// The endpoint check with the plain dialer.
inline Result Endpoint(const base::Context& ctx, std::string_view host, int port, std::string_view sni,
                       bool speaksTLS = true) {
  return EndpointVia(ctx, nullptr, host, port, sni, speaksTLS);
}

// The stall test of one server: a download through its SOCKS5 inbound.
struct Download {
  bool Frozen = false;  // the transfer stopped within the first 64 KiB
  int64_t Got = 0;
  bool Done = false;
  int64_t Kbps = 0;
  base::Duration Dur{};
  std::optional<base::Error> Err;
  bool Local = false;
};
struct Frozen {
  bool frozen = false;
  int64_t got = 0;
};
// Downloads url through socksAddr. A transfer that stops before its end is frozen when it stopped within 64 KiB; a
// complete one of more than 64 KiB is not. Errors ("health: …") when the inbound did not take the connection, the
// check was cancelled, the status is not 200, the complete file is too small to tell, or no answer came.
base::Result<Frozen> Freeze16K(const base::Context& ctx, std::string_view socksAddr, std::string_view url);
base::Result<Frozen> FreezeVia(const base::Context& ctx, const net::DialFunc& dial, std::string_view url);

// The system's plain TCP dialer: its own look-up, no time-out of its own, no binding to an adapter.
net::DialFunc PlainDialer();

// The verdict of a failed TCP connect, shared with the ping.
Result DialFailed(const base::Context& ctx, const base::Error& error);

// A detail of more than 200 code points becomes its first 199 and "…".
std::string LimitDetail(std::string detail);
// Elapsed time in whole milliseconds, halves away from zero.
int64_t Millis(base::Duration d);

}  // namespace health
