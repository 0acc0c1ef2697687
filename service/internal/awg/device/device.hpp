// One tunnel device: keys, configuration, time and datagrams in, datagrams and packets out.
//
// The device is a state machine with no sockets or threads of its own. Its driver (the tunnel's event loop) hands
// it datagrams from the outer socket (Receive), IP packets from the tunnel's stack (SendPacket) and timer ticks
// (Tick, at the latest at NextDeadline), and configures it through the text protocol (Set, Get). It answers
// through Link. All of its timing comes from one monotonic clock; the wall clock only stamps initiations and the
// last handshake. It is not safe to call from two threads at once: one loop owns it, and Link must not call back
// into the device.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "service/internal/awg/device/entropy.hpp"
#include "service/internal/awg/device/noise.hpp"
#include "service/internal/awg/device/obfuscation.hpp"

namespace awg::device {

enum class Event : uint8_t {
  kHandshakeDone,    // a new session is in use
  kHandshakeGaveUp,  // 20 initiations went unanswered; queued packets were dropped
  kSessionsErased,   // no new session for 540 s: every key is gone
};

// Where the device's output goes.
class Link {
 public:
  virtual ~Link() = default;
  // Hands one datagram to the outer socket; false when the socket did not take it.
  virtual bool SendDatagram(const net::Endpoint& to, ByteView datagram) = 0;
  // One IP packet that came out of the tunnel, allowed by the peer's prefixes.
  virtual void DeliverPacket(ByteView packet) = 0;
  virtual void OnEvent(Event) {}
};

// What became of one received datagram.
struct Receipt {
  enum class What : uint8_t { kDropped, kInitiation, kResponse, kCookieReply, kTransport };
  What what = What::kDropped;
  uint64_t counter = 0;    // transport: the message's counter
  bool keepalive = false;  // transport: no packet inside
  Timestamp timestamp{};   // initiation: the peer's time
};

struct Stats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  std::optional<base::WallTime> lastHandshake;
};

// The peer as configured through the text protocol. The device holds at most one.
struct PeerConfig {
  PublicKey publicKey{};
  Secret<32> preshared;
  std::optional<net::Endpoint> endpoint;
  uint32_t keepalive = 0;  // seconds; 0 is off
  std::vector<net::Prefix> allowed;
};

struct Config {
  std::optional<crypto::X25519PrivateKey> privateKey;
  Obfuscation obfuscation;
  std::optional<PeerConfig> peer;
};

class Device {
 public:
  struct Options {
    size_t mtu = 1420;  // the tunnel's MTU, which bounds the padding
  };

  Device(base::Clock& clock, Entropy& entropy, Link& link, Options options);
  Device(base::Clock& clock, Entropy& entropy, Link& link) : Device(clock, entropy, link, Options{}) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "key=value" lines; all of them or none. A refusal is kInvalid or kUnsupported, numbered by ErrorCode.
  base::Status Set(std::string_view text);
  // The state as "key=value" lines, private key included, written into a buffer of `limit` bytes that is reserved
  // once and never grows, so that no copy of a key is left in freed memory; a longer state is refused (kTooLarge) and
  // what was written wiped. The caller wipes the text after use.
  base::Result<std::string> Get(size_t limit) const;
  static int ErrorCode(const base::Error& error);

  // Bringing the device up starts a handshake; bringing it down forgets every session and queued packet.
  base::Status Up();
  void Down();
  bool IsUp() const { return up_; }

  // An IP packet from the tunnel's stack: sent at once on a usable session, else queued behind a handshake.
  void SendPacket(ByteView packet);
  // A datagram from the outer socket. Forged, replayed, cut or unknown datagrams are dropped silently.
  Receipt Receive(ByteView datagram, const net::Endpoint& from);
  // Runs every timer that has fallen due.
  void Tick();
  // When Tick must run next; nothing while no timer is armed.
  std::optional<base::TimePoint> NextDeadline() const;

  // A keep-alive now, or a handshake when there is no usable session.
  void SendKeepalive();
  // A new initiation now, outside the timers' pacing (the retry count stays).
  void Initiate();

  Stats stats() const { return stats_; }

 private:
  struct Session;
  struct Pending;

  static std::unique_ptr<Session> makeSession(const SessionKeys& keys, uint32_t local, uint32_t remote,
                                              base::TimePoint now, bool initiator);
  base::Status apply(Config next);
  void resetPeerState();
  void wantHandshake();
  void sendInitiation();
  void flushQueue();
  bool sendTransport(Session& session, ByteView packet);
  bool sendDatagram(ByteView datagram);
  void restartPersistent(base::TimePoint now);
  void receivedAuthenticated(const net::Endpoint& from, base::TimePoint now);
  Session* usableForSending(base::TimePoint now);
  uint32_t newIndex();
  base::Duration jitter();
  bool allowed(ByteView address) const;

  std::optional<Receipt> receiveTransport(std::span<uint8_t> msg, const net::Endpoint& from);
  std::optional<Receipt> receiveInitiation(ByteView msg, const net::Endpoint& from);
  std::optional<Receipt> receiveResponse(ByteView msg, const net::Endpoint& from);
  std::optional<Receipt> receiveCookie(ByteView msg);

  base::Clock& clock_;
  Entropy& entropy_;
  Link& link_;
  Options options_;

  Config config_;
  std::optional<StaticKeys> keys_;  // when both our key and the peer's are set
  bool up_ = false;
  Stats stats_;

  // Per-peer state, forgotten when the keys change.
  std::unique_ptr<Session> current_, previous_, next_;
  std::unique_ptr<Pending> handshake_;  // our initiation awaiting its response
  std::deque<std::vector<uint8_t>> queue_;
  std::optional<Cookie> cookie_;
  base::TimePoint cookieAt_{};
  std::array<uint8_t, kMacSize> lastMac1_{};
  std::optional<uint32_t> lastMac1Index_;
  std::optional<Timestamp> lastTimestamp_;
  std::optional<base::TimePoint> lastInitiationAccepted_;
  std::optional<base::TimePoint> lastInitiationSent_, lastResponseSent_;
  int attempts_ = 0;

  // Buffers reused for every packet, so that the data path allocates nothing once it is warm.
  std::vector<uint8_t> txMessage_, txDatagram_, rxMessage_;

  // Timers: each is a deadline, or nothing when unarmed.
  std::optional<base::TimePoint> retryAt_, noReplyAt_, keepaliveAt_, persistentAt_, eraseAt_;
};

}  // namespace awg::device
