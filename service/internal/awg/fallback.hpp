// The fallback path of the games bridge: a SOCKS5 client of the proxy core's own games inbound, so that while no
// tunnel is up game flows leave through the core's ordinary exits. Every flow is a new connection to the inbound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/socket.hpp"
#include "service/internal/awg/path.hpp"

namespace awg {

// The inbound's refusal of a request, with its SOCKS5 reply code, which the bridge passes on to its own client.
struct socksReplyError {
  uint8_t rep = 0;
  base::Error Error() const;
};

class SOCKS final : public Fallback {
 public:
  std::string Addr;          // "127.0.0.1:port"
  std::string User, Pass;    // both empty: no login
  base::Duration Timeout{};  // connecting and the whole handshake; 10 s when 0 or less
  net::DialFunc Dial;        // absent: a plain TCP connection

  base::Result<base::StreamPtr> DialTCP(const base::Context& ctx, const Target& to) override;
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context& ctx) override;

 private:
  struct Connected {
    base::StreamPtr conn;
    std::optional<net::Endpoint> bound;
  };
  base::Result<Connected> connect(const base::Context& ctx, uint8_t command, const Target& to) const;
  base::Result<std::optional<net::Endpoint>> handshake(const base::Context& ctx, base::Stream& conn, uint8_t command,
                                                       const Target& to) const;
};

}  // namespace awg
