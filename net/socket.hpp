// TCP and UDP sockets under a Context, listeners, and the dial function that TLS and HTTP are built on.
//
// Every blocking call takes a Context: its deadline or cancellation wakes the call at once with the context's error.
// Close() from any thread wakes pending calls with kClosed. Errors carry the Windows socket code on both targets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "net/address.hpp"

namespace net {

// A socket as the Poller knows it.
using PollHandle = uintptr_t;

// A socket's error of kind kVetoed: the dialer's veto refused the resolved address. Nothing was sent.
inline constexpr base::ErrorKind kVetoed{"address vetoed"};

// A socket not yet connected or bound, handed to the hook before connect: the place to bind it to an adapter.
class SocketSetup {
 public:
  virtual ~SocketSetup() = default;
  virtual Family family() const = 0;
  virtual bool datagram() const = 0;
  // Sends this socket's traffic out through the interface with this index whatever the routes say: IP_UNICAST_IF /
  // IPV6_UNICAST_IF on Windows, SO_BINDTODEVICE natively.
  virtual base::Status BindToInterface(uint32_t index) = 0;
  // TCP keep-alive: a probe after `idle` of silence, and again every `idle` until the peer answers or is given up.
  virtual base::Status SetKeepAlive(std::chrono::seconds idle) = 0;
};

// What may refuse or prepare a socket before it connects or binds.
struct SocketHooks {
  // Called with the address about to be connected; an error aborts the attempt before any packet leaves.
  std::function<base::Status(const Endpoint& remote)> veto;
  // Called on the fresh socket before connect or bind.
  std::function<base::Status(SocketSetup& socket)> setup;
};

// A TCP connection: a Stream with the addresses of its ends.
class TcpStream : public base::Stream {
 public:
  virtual Endpoint LocalEndpoint() const = 0;
  virtual Endpoint RemoteEndpoint() const = 0;
};

// Connects to one address. The context bounds the connect; the hooks run first.
base::Result<std::unique_ptr<TcpStream>> ConnectTcp(const base::Context& ctx, const Endpoint& remote,
                                                    const SocketHooks& hooks = {});

// A TCP listener, for local servers and tests. Accept waits under a context; Close wakes it.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<std::unique_ptr<TcpStream>> Accept(const base::Context& ctx) = 0;
  virtual Endpoint LocalEndpoint() const = 0;
  virtual void Close() = 0;
};

// Listens on the address (port 0 picks a free one). The address is never shared with another socket.
base::Result<std::unique_ptr<Listener>> ListenTcp(const Endpoint& local, int backlog = 64);

// Messages to and from one peer: what a DNS client speaks over UDP, whether on a real socket or inside a tunnel.
class Datagram {
 public:
  virtual ~Datagram() = default;
  // Sends one message whole.
  virtual base::Status Send(const base::Context& ctx, std::string_view message) = 0;
  // Receives one message; a longer one is cut to the buffer and reported with kTooLarge.
  virtual base::Result<size_t> Receive(const base::Context& ctx, std::span<char> buffer) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteName() const = 0;
};

using DatagramPtr = std::unique_ptr<Datagram>;

// A UDP socket. Connected to one peer it is also a Datagram; unconnected it speaks with anyone via SendTo/ReceiveFrom.
class UdpSocket : public Datagram {
 public:
  virtual base::Status SendTo(const base::Context& ctx, const Endpoint& to, std::string_view message) = 0;
  struct Received {
    size_t size = 0;
    Endpoint from;
  };
  virtual base::Result<Received> ReceiveFrom(const base::Context& ctx, std::span<char> buffer) = 0;
  virtual Endpoint LocalEndpoint() const = 0;

  // For an event loop that waits with a Poller: single attempts that never block. A socket used this way is not
  // used by the blocking calls above. TryReceiveFrom gives nothing when no datagram waits (a longer one fails with
  // kTooLarge, and a peer's ICMP error with its reset code: neither ends the reading); TrySendTo gives false when
  // the system has no room for the datagram now.
  virtual base::Result<std::optional<Received>> TryReceiveFrom(std::span<char> buffer) = 0;
  virtual base::Result<bool> TrySendTo(const Endpoint& to, std::string_view message) = 0;
  virtual PollHandle pollHandle() const = 0;
  // The system's buffers both ways, in bytes: room for a burst that the loop reads or the network takes later.
  virtual base::Status SetBuffers(int bytes) = 0;
};

// A UDP socket connected to `remote` (only its messages are received).
base::Result<std::unique_ptr<UdpSocket>> ConnectUdp(const Endpoint& remote, const SocketHooks& hooks = {});
// A UDP socket bound to `local` (port 0: any free port).
base::Result<std::unique_ptr<UdpSocket>> ListenUdp(const Endpoint& local, const SocketHooks& hooks = {});

// A dial function: network "tcp", "tcp4", "tcp6" (and their "udp" twins where a caller accepts a datagram stream),
// address "host:port". TLS, HTTP and DNS over TCP take one of these, so a connection may go direct, through an
// adapter, through a proxy or through a tunnel.
using DialFunc = std::function<base::Result<base::StreamPtr>(const base::Context&, std::string_view network,
                                                             std::string_view address)>;
// Its datagram twin: network "udp", "udp4", "udp6".
using DatagramDialFunc =
    std::function<base::Result<DatagramPtr>(const base::Context&, std::string_view network, std::string_view address)>;
// A name look-up: a host's addresses, in the order to try them.
using LookupFunc = std::function<base::Result<std::vector<IpAddress>>(const base::Context&, std::string_view host)>;

// Which families a network name allows: "tcp" both, "tcp4" IPv4 only, "tcp6" IPv6 only.
struct NetworkKind {
  bool datagram = false;
  bool v4 = true;
  bool v6 = true;
};
base::Result<NetworkKind> ParseNetwork(std::string_view network);

// The direct dialer: resolves the host (address literals need no look-up), vetoes and prepares each socket through
// the hooks, and tries the addresses in turn, each under its own connect limit.
class Dialer {
 public:
  struct Options {
    LookupFunc lookup;                                         // required for host names; literals work without
    SocketHooks hooks;                                         // run for every attempt
    base::Duration attemptTimeout = std::chrono::seconds(10);  // per address; the caller's context bounds the whole
    std::chrono::seconds keepAlive{0};                         // TCP keep-alive interval; 0 leaves the system's
  };
  explicit Dialer(Options options) : options_(std::move(options)) {}

  base::Result<std::unique_ptr<TcpStream>> DialTcp(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) const;
  base::Result<std::unique_ptr<UdpSocket>> DialUdp(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) const;
  // This dialer as the function type the layers above take; it must outlive the function.
  DialFunc AsDialFunc() const;
  DatagramDialFunc AsDatagramDialFunc() const;

 private:
  base::Result<std::vector<IpAddress>> resolve(const base::Context& ctx, const NetworkKind& kind,
                                               std::string_view host) const;
  Options options_;
};

}  // namespace net
