// The outer UDP socket of a games tunnel's device. It is opened through a listen function that pins it to the
// physical adapter, so the tunnel's own packets leave past any VPN adapter; without such an adapter the socket is a
// hole: it is open, but whatever the device sends is dropped. IPv4 only.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/crypto/bytes.hpp"
#include "base/error.hpp"
#include "core/directdial/directdial.hpp"
#include "net/socket.hpp"

namespace awg {

// The server's endpoint. It keeps no source address.
struct endpoint4 {
  net::Endpoint ap;

  void ClearSrc() {}
  std::string DstToString() const { return ap.ToString(); }
  // The address in network order, then the port little-endian: the form the device hashes for its cookies.
  std::array<uint8_t, 6> DstToBytes() const;
  const net::IpAddress& DstIP() const { return ap.ip; }
};

// What a listen function opens: the socket, the adapter it is pinned to (0: none) and whether pinning was wanted
// but failed.
struct Listened {
  std::unique_ptr<net::UdpSocket> socket;
  uint32_t index = 0;
  bool hole = false;
};
using ListenFunc = std::function<base::Result<Listened>(uint16_t port)>;

// The listen function of the games channel: pinned to the physical adapter (`find`; the system's choice when
// empty) when `pin` is set, else plain.
ListenFunc physicalListener(bool pin, std::function<base::Result<directdial::Iface>()> find = {});

// The error both receiving and sending end on once the bind is closed.
const base::Error& closedConnection();

// The socket belongs to the games event loop: it is read only when the loop's poller says so, and never blocks.
class udpBind {
 public:
  explicit udpBind(ListenFunc listen) : listen_(std::move(listen)) {}

  // Opens at the port, or at any free one when that is taken; the port it got. Refused while open.
  base::Result<uint16_t> Open(uint16_t port);
  base::Status Close();
  base::Status SetMark(uint32_t) { return base::Ok(); }
  static constexpr int BatchSize() { return 1; }

  // One datagram from the server if one waits: its size and source. Errors that concern one datagram (a reset after
  // an ICMP error, one longer than the buffer) are passed over: they never end the reading. Fails only with
  // closedConnection().
  base::Result<std::optional<size_t>> Receive(std::span<uint8_t> buffer, endpoint4& from);
  // The socket for the loop's poller; none while closed.
  std::optional<net::PollHandle> pollHandle() const;

  // Sends the datagrams in order and stops at the first failure. A datagram the system has no room for is dropped,
  // as the network might drop it. A hole reports success and sends nothing.
  base::Status Send(std::span<const crypto::ByteView> datagrams, const endpoint4* to);
  static base::Result<endpoint4> ParseEndpoint(std::string_view text);

  bool hole() const { return hole_.load(); }
  uint32_t index() const { return idx_.load(); }

 private:
  std::shared_ptr<net::UdpSocket> socket() const;

  ListenFunc listen_;
  mutable std::mutex mu_;
  std::shared_ptr<net::UdpSocket> c_;  // guarded by mu_; never held across a read or a send
  std::atomic<bool> hole_{false};
  std::atomic<uint32_t> idx_{0};
};

}  // namespace awg
