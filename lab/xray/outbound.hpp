// Opening a connection to a destination through one outbound: directly, through a SOCKS5 or HTTP proxy, or through
// a VLESS or Trojan server. A blackhole, and every failure, is an error: the inbound answers it by closing.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/stream.hpp"
#include "lab/xray/config.hpp"

namespace xray {

base::Result<base::StreamPtr> Dial(const base::Context& ctx, const Outbound& outbound, const std::string& host,
                                   uint16_t port);

// The SOCKS5 address form (type, address, port) of a destination, shared by the SOCKS and Trojan encodings, which
// differ only in the type numbers of names and IPv6 (`nameType`, `v6Type`).
std::string EncodeAddress(const std::string& host, uint16_t port, uint8_t nameType, uint8_t v6Type);

}  // namespace xray
