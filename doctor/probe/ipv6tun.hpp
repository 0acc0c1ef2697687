// IPv6 through the own tunnel: while the VPN holds the default route, one IPv6 connection to a public target shows
// whether programs meet a refusal at once, wait, are cut off after connecting, or leave past the VPN.
#pragma once

#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"
#include "net/address.hpp"

namespace doctor::probe {

// The own tunnel adapter (up, of kind "ours", holding an IPv4 default-like route) and a copy of its IPv6 prefixes;
// nothing without such an adapter.
std::optional<std::vector<net::Prefix>> ourTunIPv6(const collect::Snapshot& s);

// The probe; none without an IPv6 target, under a destination guard, or when the run was cancelled meanwhile.
std::optional<collect::IPv6Probe> probeIPv6Tun(const base::Context& ctx, const NetEnv& env,
                                               const std::vector<net::Prefix>& prefixes);

// The local address of a TCP connection, an IPv4-mapped one as IPv4; nothing when it cannot be told.
std::optional<net::IpAddress> localAddr(const base::Stream& conn);
// Inside the tunnel's prefixes; without any, a private address (unique local, or a private IPv4 range) counts as one.
bool inTun(const std::optional<net::IpAddress>& addr, const std::vector<net::Prefix>& prefixes);
// Why the connection was refused, in the user's words.
std::string ipv6RefuseLabel(const base::Error& err);

}  // namespace doctor::probe
