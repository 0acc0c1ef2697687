// The path contract of the games bridge: what a flow's path offers, whether it is a tunnel or the fallback through
// the proxy core, and the SOCKS5 address and reply codec that the bridge and the fallback client share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto/bytes.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "service/internal/awg/target.hpp"

namespace awg {

// One UDP association on a path. Written by one task and read by another; Close ends a blocked read.
class UDPSession {
 public:
  virtual ~UDPSession() = default;
  virtual base::Status Close() = 0;
  struct Datagram {
    size_t size = 0;  // the whole datagram's: more than the buffer when it did not fit and was cut
    Target from;
  };
  // The next datagram from any source; an error once the session is closed or its path is gone.
  virtual base::Result<Datagram> ReadFrom(std::span<uint8_t> buffer) = 0;
  // One datagram; a failure drops only this one.
  virtual base::Status WriteTo(crypto::ByteView payload, const Target& to) = 0;
};

// A path for new flows.
class Fallback {
 public:
  virtual ~Fallback() = default;
  virtual base::Result<base::StreamPtr> DialTCP(const base::Context& ctx, const Target& to) = 0;
  // The context lives exactly as long as the association.
  virtual base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context& ctx) = 0;
};

// The SOCKS5 codec. Ports are big-endian.
//
// One address and port from a stream. An IPv6 address is read whole and refused; an unknown type is refused unread.
base::Result<Target> readAddr(const base::Context& ctx, base::Stream& stream);
// Appends the address type, the address (a name when there is none) and the port.
base::Status appendAddr(std::vector<uint8_t>& out, const Target& to);
// One reply in a single write; 0.0.0.0:0 when no address is given.
base::Status reply(const base::Context& ctx, base::Stream& stream, uint8_t code, const Target* bound = nullptr);
// A SOCKS5 UDP request split into its destination and its payload, which shares the datagram's bytes.
struct UDPRequest {
  Target to;
  crypto::ByteView payload;
};
base::Result<UDPRequest> parseUDP(crypto::ByteView datagram);

// The codec's refusals.
const base::Error& errNotProtocol();  // "awg: SOCKS5: не по протоколу"
const base::Error& errAddrType();     // "awg: SOCKS5: адрес не IPv4 и не имя"
const base::Error& errFragmented();  // "awg: SOCKS5: дробленые датаграммы не поддерживаем"

// A name that a path could not turn into an address the channel carries.
const base::Error& errNoName();  // "awg: имя не нашлось"

// An error's text for another error's message: a system call's own cause rather than its step, masked for the log.
std::string reason(const base::Error& error);

}  // namespace awg
