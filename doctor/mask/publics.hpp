// The public services the doctor names and probes: well-known DNS resolvers, kept visible by the masking.
#pragma once

#include <span>
#include <string_view>

#include "net/address.hpp"

namespace doctor::mask {

// One public DNS resolver: its operator and address.
struct Resolver {
  std::string_view op;
  std::string_view address;
};

// Twelve resolvers of four operators, eight IPv4 and four IPv6 addresses. The DNS findings advise the first
// addresses of the first two operators; the masking keeps all of them visible, so that a report still says which
// resolver answered.
inline constexpr Resolver kPublicResolvers[] = {
    {"Cloudflare", "1.1.1.1"},
    {"Cloudflare", "1.0.0.1"},
    {"Google", "8.8.8.8"},
    {"Google", "8.8.4.4"},
    {"Quad9", "9.9.9.9"},
    {"Quad9", "149.112.112.112"},
    {"OpenDNS", "208.67.222.222"},
    {"OpenDNS", "208.67.220.220"},
    {"Cloudflare", "2606:4700:4700::1111"},
    {"Cloudflare", "2606:4700:4700::1001"},
    {"Google", "2001:4860:4860::8888"},
    {"Google", "2001:4860:4860::8844"},
};

// Whether the address is one of kPublicResolvers.
bool publicResolver(const net::IpAddress& ip);

}  // namespace doctor::mask
