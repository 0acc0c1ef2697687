// The one SOCKS5 client (with the user name and password login), which reaches the targets through a local inbound
// of the proxy core and tells a failure of that inbound from a failure beyond it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace health {

// A failure on the way to the SOCKS server, or of the server to follow the protocol up to the login: the core's
// inbound did not accept the connection. Its cause stays reachable for the reason shown to the user.
inline constexpr base::ErrorKind kSocksLocal{"socks: local inbound failed"};
// The server refused the connect request with a reply code: the way beyond it failed.
inline constexpr base::ErrorKind kSocksRefused{"socks: connect refused"};

// The address with a login, as "user:pass@host:port" with both escaped; unchanged when user is empty.
std::string SocksAddrWithAuth(std::string_view address, std::string_view user, std::string_view pass);

struct SocksAddr {
  std::string address, user, pass;
};
// The reverse of SocksAddrWithAuth; "неверный адрес socks" for a malformed text.
base::Result<SocksAddr> ParseSocksAddr(std::string_view text);

// A connection to target ("host:port") through the SOCKS server, ready for the caller's data. The handshake takes
// at most 5 s; a context that ends during it gives the context's own error.
base::Result<base::StreamPtr> DialSocks(const base::Context& ctx, std::string_view socksAddr, std::string_view target);

}  // namespace health
