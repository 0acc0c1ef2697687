// The user's own SOCKS5 or HTTP proxy: its settings checked with the texts shown beside the input fields, and the
// host configuration that routes through it, alone or in place of a server template's main exit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace xcfg {

struct OwnProxy {
  std::string Type;  // "socks5" or "http"
  std::string Host;  // a host name or an IPv4 address, without port or scheme
  int Port = 0;
  std::string User;  // user name and password are both empty or both set
  std::string Pass;

  // The record as stored: type and host cleaned, the rest checked. The error is a user-facing text alone.
  base::Result<OwnProxy> Normalize() const;
};

// The template's main exit is a balancer: several servers at once, which one proxy cannot stand in for.
inline constexpr base::ErrorKind kMainBalancer{"own proxy main balancer"};
base::Error ErrMainBalancer();

// The host configuration through the own proxy: standalone when the template is blank, else the template with its
// main exit replaced by the proxy.
base::Result<std::string> OwnProxyHost(const OwnProxy& proxy, std::string_view templateHost);
// Whether a template can take the own proxy in place of its main exit; the error OwnProxyHost would give.
base::Status OwnProxyRoutable(std::string_view templateHost);

}  // namespace xcfg
