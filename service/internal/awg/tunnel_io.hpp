// A tunnel's TCP connections and UDP sockets as blocking objects for the bridge's threads. The sockets stay on the
// games event loop; data crosses between it and the caller's thread in whole chunks and datagrams, under one lock
// for each object. A TCP connection's window opens only as its reader takes the bytes, so a slow game slows its
// server instead of filling memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "net/socket.hpp"
#include "service/internal/awg/loop.hpp"

namespace awg {

// The interface to open a socket on, asked on the loop's thread; null once the tunnel is gone.
using IfaceFunc = std::function<stack::Interface*()>;

// Opens a TCP connection from the interface under the context. Removing the interface fails its blocked calls.
base::Result<base::StreamPtr> DialStack(Loop& loop, const IfaceFunc& iface, const base::Context& ctx,
                                        const net::Endpoint& to);

// A UDP socket of the stack for one reader and one writer thread: datagrams wait in a ring of reused buffers, and
// beyond it the newest are dropped, as a full socket buffer drops them.
class StackUdp final : public stack::UdpSocket::Handler {
 public:
  // Bound to the interface at any port; connected to `peer` when given.
  static base::Result<std::unique_ptr<StackUdp>> Open(Loop& loop, const IfaceFunc& iface,
                                                      std::optional<net::Endpoint> peer = std::nullopt);
  ~StackUdp() override;

  base::Status SendTo(const net::Endpoint& to, crypto::ByteView payload);
  struct Received {
    size_t size = 0;  // the whole datagram's size; more than the buffer when it was cut
    net::Endpoint from;
  };
  // The next datagram, waiting under the context; fails once closed.
  base::Result<Received> ReceiveFrom(const base::Context& ctx, std::span<uint8_t> buffer);
  // Ends the socket; a blocked read returns. From any thread, more than once.
  void Close();
  // Loop thread only: from now on the datagrams go to `serve` as they arrive, on the loop's thread, instead of to
  // the reader, and the socket's end (its interface went away) to `gone`.
  using Serve = std::function<void(const net::Endpoint& from, crypto::ByteView payload)>;
  void ServeOnLoop(Serve serve, std::function<void()> gone);

  uint64_t dropped() const { return dropped_; }

 private:
  explicit StackUdp(Loop& loop) : loop_(loop) {}
  void OnDatagram(const net::Endpoint& from, crypto::ByteView payload) override;
  void OnClosed(const base::Error& why) override;

  struct Slot {
    net::Endpoint from;
    std::vector<uint8_t> bytes;  // keeps its capacity
  };
  Loop& loop_;
  std::unique_ptr<stack::UdpSocket> socket_;  // loop thread only
  Serve serve_;                               // loop thread only
  std::function<void()> gone_;                // loop thread only
  std::optional<net::Endpoint> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;    // no more datagrams arrive
  bool released_ = false;  // Close was called
  std::atomic<uint64_t> dropped_{0};
};

// A connected StackUdp as the DNS client's datagram.
net::DatagramPtr StackDatagram(std::unique_ptr<StackUdp> socket, std::string remoteName);

}  // namespace awg
