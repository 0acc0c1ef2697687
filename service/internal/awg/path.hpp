// The path contract of the games bridge: what a flow's path offers, whether it is a tunnel or the fallback through
// the proxy core, and the SOCKS5 address and reply codec that the bridge and the fallback client share.
#pragma once

#include <cstdint>
#include <functional>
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

namespace net {
class TcpStream;
}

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

class Loop;

// A session that the games loop carries itself (a tunnel's): the loop hands it the client's datagrams and takes its
// answers on its own thread, so that an echo crosses no thread on the way.
class loopSession {
 public:
  virtual ~loopSession() = default;
  virtual Loop& loop() = 0;
  // Loop thread only. Sends the datagram at once, unless its destination is a name to look up first: then nothing
  // is sent (none), and the caller sends it with WriteTo from a thread of its own.
  virtual std::optional<base::Status> sendOnLoop(crypto::ByteView payload, const Target& to) = 0;
  // Loop thread only. From now on the answers go to `answer` as they arrive, on the loop's thread (ReadFrom gets
  // none), and the session's loss of its path to `gone`.
  using Answer = std::function<void(const Target& from, crypto::ByteView payload)>;
  virtual void answerOnLoop(Answer answer, std::function<void()> gone) = 0;
};

// A stream that the games loop carries itself (a tunnel's): handed the client's connection, the loop relays the two
// on its own thread, reading each side only as the other has room.
class loopStream {
 public:
  virtual ~loopStream() = default;
  // From any thread, once, instead of reading and writing the stream. Relays until both directions have ended (each
  // end half-closed as the other side ended), one side fails, or stopRelay; then `done` is told, once, on the loop's
  // thread. `moved` is told there whenever bytes pass. The client's connection stays its owner's to close, after
  // stopRelay.
  virtual void relayOnLoop(net::TcpStream& client, std::function<void()> moved, std::function<void()> done) = 0;
  // Ends the relay at once, from any thread; the loop lets go of the client's connection before this returns.
  virtual void stopRelay() = 0;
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
