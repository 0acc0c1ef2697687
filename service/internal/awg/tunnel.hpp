// One games tunnel: a server entry's device, interface and outer socket on the games event loop, and what the tunnel
// manager watches and steers it by: counters read back from the device, a DNS probe for delay and loss, a burst
// measurement, a keep-alive kick, a rebind of the outer socket, and an orderly close.
//
// The operations may be called from any thread; they do their work on the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/clientapi/awg.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/awg/loop.hpp"
#include "service/internal/awg/probe.hpp"

namespace awg {

class tunnel final : public Fallback, public actor {
 public:
  // Validates the entry, builds its wire, applies the device's settings and then the server's, and brings the
  // device up, which starts a handshake. On failure nothing of it is left.
  static Result<std::unique_ptr<tunnel>> Start(Loop& loop, const clientapi::AWGServer& entry, const Key& key,
                                               ListenFunc listen);
  ~tunnel() override;
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // The last handshake and the byte counters, read from the device's state text.
  Result<tunnelStats> stats();
  // Sends one probe; an outstanding one sent at most 10 s ago counts as lost.
  void probe();
  rttStat rttNow() const;
  void resetLoss();
  // The median delay of `count` probes sent `gap` apart, each given 1 s; (0, 0) when none was answered.
  BurstResult burstRTT(const base::Context& ctx, int count, base::Duration gap);
  // Makes the device send a keep-alive at once.
  void kick();
  // Reopens the outer socket on the adapter of the moment, then kicks.
  base::Status rebind();
  // Ends the tunnel: probes stop, the device goes down, and the wire with its sockets is released; calls blocked on
  // its flows fail. Repeatable.
  void close();

  // A game's flows through the tunnel. Names are looked up only through the tunnel, at its DNS servers.
  base::Result<base::StreamPtr> DialTCP(const base::Context& ctx, const Target& to) override;
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context& ctx) override;
  gameActivity& gameAct() override { return act_; }
  // The destination's address: a name's first address that the channel carries.
  base::Result<net::Endpoint> resolve(const base::Context& ctx, const Target& to);

  // The outer socket's adapter and whether it is a hole (for the manager's adapter check and the status).
  uint32_t bindIndex() const { return bindIndex_.load(); }
  bool bindHole() const { return bindHole_.load(); }
  const net::IpAddress& local() const { return local_; }
  const net::IpAddress& probeTo() const { return probeTo_; }

 private:
  struct ProbeReader;
  struct BurstReader;
  class udpSession;
  stack::Interface* ifaceOnLoop() const { return wire_ ? &wire_->iface() : nullptr; }
  tunnel(Loop& loop, const clientapi::AWGServer& entry);
  void noteBind();
  void probeAnswered(crypto::ByteView datagram);

  Loop& loop_;
  net::IpAddress local_;
  std::string peerHex_;
  int keepalive_ = 0;
  net::IpAddress probeTo_;
  std::vector<net::IpAddress> dns_;
  gameActivity act_;
  std::atomic<uint32_t> bindIndex_{0};
  std::atomic<bool> bindHole_{false};

  std::unique_ptr<Wire> wire_;  // loop thread only; null once closed

  std::mutex kickMu_;
  std::mutex statsMu_;

  mutable std::mutex probeMu_;  // guards the fields below
  std::unique_ptr<ProbeReader> probeReader_;
  std::unique_ptr<stack::UdpSocket> probeConn_;  // opened by the first probe; touched on the loop only
  uint16_t probeID_ = 0;
  base::TimePoint probeSent_{};  // zero when no probe is outstanding
  bool probeClosed_ = false;
  rttStat rtt_;
};

}  // namespace awg
