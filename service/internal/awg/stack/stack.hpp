// The tunnels' TCP/IP stack: one lwIP instance with one interface for each tunnel, and TCP connections and UDP
// sockets bound to their interface, so that equal tunnel addresses, different MTUs and their fragments stay apart.
//
// Everything here belongs to the one thread that owns the stack (the games event loop): nothing locks, and handlers
// are called on that thread, from Interface::Input, Stack::Tick or the call that caused them. A handler never
// destroys a socket while it is being called for it, except from OnClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/crypto/bytes.hpp"
#include "base/error.hpp"
#include "net/address.hpp"

struct netif;
struct tcp_pcb;
struct udp_pcb;

namespace awg::stack {

using crypto::ByteView;

class Interface;

// Where an interface's outgoing IP packets go: the tunnel's device. The packet is valid only during the call.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void SendPacket(ByteView packet) = 0;
};

// The lwIP instance. A process holds at most one at a time, since lwIP keeps its state in globals.
class Stack {
 public:
  // The clock drives lwIP's timers (retransmission, reassembly, TIME-WAIT); tests give a manual one.
  explicit Stack(base::Clock& clock);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // A tunnel's interface: its one IPv4 address and its MTU (576 to 1500).
  base::Result<std::unique_ptr<Interface>> AddInterface(const net::IpAddress& address, int mtu, PacketSink& sink);

  // Runs the timers that are due. The loop calls it at NextDeadline() and after input.
  void Tick();
  base::TimePoint NextDeadline() const;

  base::Clock& clock() const { return clock_; }

 private:
  base::Clock& clock_;
};

class Socket;

// One tunnel's interface. Destroying it closes every socket bound to it first (their handlers are told) and leaves
// other interfaces' sockets alone, equal addresses included.
class Interface {
 public:
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // One IP packet that came out of the tunnel. Handlers of the sockets it concerns run inside this call.
  void Input(ByteView packet);

  const net::IpAddress& address() const { return address_; }
  int mtu() const { return mtu_; }
  uint8_t index() const;

 private:
  friend class Stack;
  friend class Socket;
  friend class UdpSocket;
  friend class TcpConnection;
  friend struct Glue;
  Interface(const net::IpAddress& address, int mtu, PacketSink& sink);
  void closeLeftovers();

  net::IpAddress address_;
  int mtu_;
  PacketSink& sink_;
  std::unique_ptr<struct netif> netif_;
  std::unordered_set<Socket*> sockets_;
  std::unique_ptr<uint8_t[]> scratch_;  // one outgoing packet that lwIP handed over in pieces
};

// Local ports are unique across the whole stack, whatever the interface: sockets of tunnels with equal addresses
// therefore never share a port, and tunnels take ephemeral ones.
//
// What TCP connections and UDP sockets share: the interface they are bound to, and being closed with it.
class Socket {
 public:
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

 protected:
  explicit Socket(Interface& iface);
  Interface* iface_;  // null once the interface went away
  // The interface is going away: release the lwIP socket and tell the handler.
  virtual void interfaceGone() = 0;
  void detach();

 private:
  friend class Interface;
};

// Datagrams on one interface. An ICMP error for a datagram sent from here changes nothing: reads go on.
class UdpSocket final : public Socket {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The payload is valid only during the call.
    virtual void OnDatagram(const net::Endpoint& from, ByteView payload) = 0;
    // The socket was closed under its owner (its interface went away); nothing more arrives.
    virtual void OnClosed(const base::Error& why) = 0;
  };

  // Bound to the interface's address and the port (0: any free one).
  static base::Result<std::unique_ptr<UdpSocket>> Open(Interface& iface, uint16_t port, Handler& handler);
  ~UdpSocket() override;

  // From now on datagrams go to `to` by default and only datagrams from it arrive.
  base::Status Connect(const net::Endpoint& to);
  // One datagram; above the interface's MTU it leaves in fragments. Payloads of up to 65507 bytes.
  base::Status SendTo(const net::Endpoint& to, ByteView payload);
  base::Status Send(ByteView payload);  // to the connected address
  uint16_t localPort() const;

 private:
  UdpSocket(Interface& iface, udp_pcb* pcb, Handler& handler);
  friend struct Glue;
  void interfaceGone() override;

  udp_pcb* pcb_;
  Handler& handler_;
};

// One TCP connection from an interface. Received data is acknowledged to the window only as the owner passes it on
// (Consumed), so a slow reader slows the sender instead of filling memory.
class TcpConnection final : public Socket {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnConnected() = 0;
    // Data in order; valid only during the call. Call Consumed once it has been passed on.
    virtual void OnData(ByteView data) = 0;
    // The peer sent all it will (half-close); writing may go on.
    virtual void OnEnd() = 0;
    // The peer acknowledged bytes, so Writable() has grown, or a write that the stack had no memory for may now
    // succeed.
    virtual void OnWritable() = 0;
    // The connection is gone (refused, reset, timed out, closed by its interface), before or after connecting.
    // Nothing more is called, and the owner may destroy the object inside this call.
    virtual void OnClosed(const base::Error& why) = 0;
  };

  static base::Result<std::unique_ptr<TcpConnection>> Connect(Interface& iface, const net::Endpoint& to,
                                                              Handler& handler);
  // Closes in order when still open (a reset when the stack cannot).
  ~TcpConnection() override;

  // How many bytes Write takes now.
  size_t Writable() const;
  // Takes up to Writable() bytes and returns how many; they leave at once unless more are expected (`more`). None
  // while the stack is out of memory for segments, all of its streams together; OnWritable follows.
  base::Result<size_t> Write(ByteView data, bool more = false);
  // Sends our end of the stream; reading goes on.
  base::Status ShutdownWrite();
  // Opens the receive window again by bytes the owner has passed on.
  void Consumed(size_t bytes);
  // Ends the connection with a reset; OnClosed is not called.
  void Abort();

  bool open() const { return pcb_ != nullptr; }

 private:
  TcpConnection(Interface& iface, tcp_pcb* pcb, Handler& handler);
  void interfaceGone() override;
  friend struct Glue;
  void release();
  void lost(const base::Error& why);

  tcp_pcb* pcb_;
  Handler& handler_;
  bool starved_ = false;  // the last write was refused for the stack's memory
};

// lwIP's error codes as our errors, with the kinds callers match on.
base::Error StackError(const char* step, signed char err);

}  // namespace awg::stack
