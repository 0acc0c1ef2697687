// An endpoint as the system's socket address and back, the same on every system.
//
// Internal to this package. Include it after the system's socket headers, which declare the address types; each
// system reads an IPv6 zone as its interface index in its own way and hands that in.
#pragma once

#include <cstring>
#include <string>

#include "net/address.hpp"

namespace net::sys {

// The address's length in bytes.
template <typename ZoneIndex>
size_t ToSockaddr(const Endpoint& ep, sockaddr_storage& ss, ZoneIndex zoneIndex) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.ip.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    std::memcpy(&sin->sin_addr, ep.ip.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ep.port);
  std::memcpy(&sin6->sin6_addr, ep.ip.bytes().data(), 16);
  if (!ep.ip.zone().empty()) sin6->sin6_scope_id = zoneIndex(ep.ip.zone());
  return sizeof(sockaddr_in6);
}

inline Endpoint FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return {IpAddress::V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)),
            ntohs(sin->sin_port)};
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::string zone = sin6->sin6_scope_id ? std::to_string(sin6->sin6_scope_id) : std::string();
  return {IpAddress::V6(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16), zone),
          ntohs(sin6->sin6_port)};
}

}  // namespace net::sys
