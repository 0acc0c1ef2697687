// The check of the user's own proxy (SOCKS5 or HTTP CONNECT): resolve, connect, hand-shake towards a public trace
// page and, unless quick, fetch that page through it for the exit address and country. The verdict tells the user
// what to change: type, port, login or password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "core/health/health.hpp"
#include "net/socket.hpp"

namespace health {

namespace proxyverdict {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kDNS = "dns";
inline constexpr std::string_view kTCP = "tcp";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kProtocol = "protocol";  // another protocol on that port: wrong type or port
inline constexpr std::string_view kUpstream = "upstream";  // the proxy works, the site behind it did not
inline constexpr std::string_view kError = "error";
}  // namespace proxyverdict

struct ProxyTarget {
  std::string Type;  // "socks5" or "http"
  std::string Host;  // a name or an IPv4 literal
  int Port = 0;
  std::string User, Pass;
};

struct ProxyCheck {
  net::DialFunc Dial;               // the plain dialer when absent
  net::LookupFunc Lookup;           // without one the name itself is dialed
  std::string TraceURL;             // empty: the built-in trace page
  bool Quick = false;               // stop once the proxy accepted the connect request
  base::Duration Timeout{};         // look-up, connect and login; zero or less means 6 s
  base::Duration ConnectTimeout{};  // the way through the proxy; zero or less means twice Timeout
};

struct ProxyResult {
  std::string Verdict;
  int64_t Ms = 0;         // from the TCP connect to the end, on "ok"
  int64_t TCPms = 0;      // the TCP connect
  std::string IP;         // the exit address the trace page saw
  std::string Country;    // two upper-case letters
  bool NeedAuth = false;  // the proxy wants a login and none was given
  std::string Detail;
};

ProxyResult CheckProxy(const base::Context& ctx, const ProxyCheck& check, const ProxyTarget& target);

// The "ip" and "loc" lines of a trace page.
std::pair<std::string, std::string> ParseTrace(std::string_view body);
// "%s за %d с" with the span in whole seconds, rounded, at least 1.
std::string SlowDetail(std::string_view text, base::Duration d);

}  // namespace health
