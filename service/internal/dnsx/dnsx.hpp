// IPv4-only name look-ups and TCP connections for the service's HTTP clients (pairing, subscriptions, backend) and
// its server-name cache.
//
// A look-up asks the system's DNS servers itself, reaching them over IPv4 only; when that failed only because the
// servers are IPv6 ones, it asks again with every server; then it falls back to the system's own resolver. No IPv6
// address is ever returned or dialled.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"

namespace dnsx {

// The text of the failure to reach a DNS server that is not IPv4; also the mark that asks for the second try.
inline constexpr std::string_view kIPv6Skipped = "dnsx: сервер DNS по IPv6 пропущен";

// One resolver asked for a host's IPv4 addresses. Its answer may hold other addresses; lookups keep the IPv4 ones.
using Lookuper = std::function<base::Result<std::vector<net::IpAddress>>(const base::Context&, std::string_view host)>;

class Resolver {
 public:
  struct Options {
    Lookuper primary;              // none: the system's DNS servers asked directly, over IPv4 only
    Lookuper fallback;             // none: the system's own resolver
    base::Duration dialTimeout{};  // one connection attempt; 10 s when zero or less
    // The DNS servers of the stub resolvers ("1.1.1.1", "[2001:db8::1]:53"); empty: the adapters' servers, read at
    // each look-up.
    std::vector<std::string> servers;
  };

  Resolver() = default;
  explicit Resolver(Options options) : options_(std::move(options)) {}

  // A literal is answered as it is (an IPv6 one is refused); a name goes to the resolvers in turn.
  base::Result<std::vector<net::IpAddress>> LookupIPv4(const base::Context& ctx, std::string_view host) const;
  // TCP over IPv4 to host:port, trying the host's addresses in turn. The network argument is not read.
  base::Result<base::StreamPtr> DialContext(const base::Context& ctx, std::string_view network,
                                            std::string_view address) const;

  // This resolver as the layers above take it; it must outlive the functions.
  net::DialFunc AsDialFunc() const;
  net::LookupFunc AsLookup() const;

 private:
  Lookuper primary(const base::Context& ctx) const;
  std::vector<std::string> servers() const;
  Options options_;
};

}  // namespace dnsx
