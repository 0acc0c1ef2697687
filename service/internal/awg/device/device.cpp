// The device's sessions, handshakes, transport and timers.
#include "service/internal/awg/device/device.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto/aead.hpp"
#include "service/internal/awg/device/replay.hpp"

namespace awg::device {
namespace {

using namespace std::chrono_literals;

// Runs one peer's tunnel: handshakes make session keys, transport messages carry packets under
// them, and deadlines drive rekeying and retries. An outgoing packet is queued and leaves on
// current_ if that is usable; otherwise it waits while a handshake is sought. An incoming datagram
// is tried as one message kind after another until a handler claims it. A session made by
// answering the peer waits in next_ until the peer's first message on it, while one made by our
// own initiation becomes current_ at once; previous_ serves only for receiving. Deadlines set
// along the way are acted on in Tick.
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRekeyOnReceiveAfter = 165s;  // the reject time less the keep-alive and the retry delay
constexpr auto kRejectAfterTime = 180s;
constexpr auto kEraseAfter = 540s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
// A peer with the same timers answers data within 10 s, if only with a keep-alive, so 15 s of
// silence leaves 5 s to spare before the session is doubted.
constexpr auto kNoReplyTimeout = 15s;
constexpr auto kCookieLifetime = 120s;
constexpr auto kInitiationFlood = 20ms;
constexpr int kMaxAttempts = 20;
constexpr size_t kMaxQueued = 128;
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kJitterMs = 334;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The first four bytes stay zero and the counter follows in little-endian order: counter 258 gives
// n[4] = 2 and n[5] = 1. Both directions build the nonce here, the receiver from the counter in
// the message header.
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

bool due(const std::optional<base::TimePoint>& at, base::TimePoint now) { return at && *at <= now; }

}  // namespace

// One set of transport keys with its counters.
struct Device::Session {
  crypto::ChaCha20Poly1305 send;
  crypto::ChaCha20Poly1305 recv;
  // Our name for the session: the peer writes it into its messages, and receiveTransport finds the
  // session by it. remoteIndex is the peer's name, written into ours.
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  uint64_t sendCounter = 0;
  ReplayWindow window;
  base::TimePoint created;
  bool initiator = false;
  // Lets an ageing session ask for a rekey on receive once, not with every further packet.
  bool rekeyedOnReceive = false;

  bool expired(base::TimePoint now) const { return now - created >= kRejectAfterTime; }
};

struct Device::Pending {
  HandshakeState state;
};

Device::Device(base::Clock& clock, Entropy& entropy, Link& link, Options options)
    : clock_(clock), entropy_(entropy), link_(link), options_(options) {}

// Defined here because Session and Pending are complete only in this file, and their unique_ptr
// members need the full types to delete them.
Device::~Device() = default;

base::Status Device::Up() {
  up_ = true;
  wantHandshake();
  return base::Ok();
}

void Device::Down() {
  up_ = false;
  // The peer's last time survives, so that an initiation recorded before the restart cannot be replayed after it.
  auto lastTimestamp = lastTimestamp_;
  resetPeerState();
  lastTimestamp_ = lastTimestamp;
}

// Clears everything learned from the peer but leaves the configuration, keys and statistics.
// cookieAt_ and lastMac1_ may keep old values, since they are read only while cookie_ and
// lastMac1Index_ are set.
void Device::resetPeerState() {
  current_.reset(), previous_.reset(), next_.reset(), handshake_.reset();
  queue_.clear();
  cookie_.reset();
  lastMac1Index_.reset();
  lastTimestamp_.reset();
  lastInitiationAccepted_.reset(), lastInitiationSent_.reset(), lastResponseSent_.reset();
  attempts_ = 0;
  retryAt_.reset(), noReplyAt_.reset(), keepaliveAt_.reset(), persistentAt_.reset(), eraseAt_.reset();
}

// ---- sending ----

Device::Session* Device::usableForSending(base::TimePoint now) {
  if (!current_ || current_->expired(now) || current_->sendCounter >= kRejectAfterMessages) return nullptr;
  return current_.get();
}

void Device::SendPacket(ByteView packet) {
  if (!up_ || !keys_) return;
  // Only IPv4 leaves through this device, and only towards the peer's prefixes.
  if (packet.size() < 20 || packet[0] >> 4 != 4 || !allowed(packet.subspan(16, 4))) return;
  // A full queue loses its oldest packet, so after a long handshake the 128 most recent ones go
  // out.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  flushQueue();
}

// Sends the queue in order, or seeks a handshake if packets wait without a usable session. It is
// called after each new packet and again when a session comes into use, which is what releases
// packets held during a handshake.
void Device::flushQueue() {
  const auto now = clock_.Now();
  Session* s = usableForSending(now);
  if (!s) {
    if (!queue_.empty()) wantHandshake();
    return;
  }
  while (!queue_.empty()) {
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    sendTransport(*s, packet);
  }
}

void Device::SendKeepalive() {
  if (!up_ || !keys_) return;
  if (Session* s = usableForSending(clock_.Now())) {
    sendTransport(*s, {});
  } else {
    wantHandshake();
  }
}

bool Device::sendTransport(Session& s, ByteView packet) {
  const auto now = clock_.Now();
  // Padding hides the packet's exact length, up to the MTU and never below the packet.
  size_t padded = (packet.size() + 15) / 16 * 16;
  if (padded > options_.mtu) padded = std::max(packet.size(), options_.mtu);
  std::vector<uint8_t>& msg = txMessage_;
  msg.assign(kTransportHeaderSize + padded + crypto::kAeadTagSize, 0);
  // The counter is used up before sealing and is not given back if sealing or sending fails, so no
  // nonce repeats under the same key.
  const uint64_t counter = s.sendCounter++;
  put32(msg.data(), DrawType(config_.obfuscation, Kind::kTransport, entropy_));
  put32(msg.data() + 4, s.remoteIndex);
  for (int i = 0; i < 8; ++i) msg[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(packet.begin(), packet.end(), msg.begin() + kTransportHeaderSize);
  // Sealed in place: the plaintext takes the first padded bytes, and the tag fills the space
  // reserved after them.
  auto content = std::span<uint8_t>(msg).subspan(kTransportHeaderSize);
  if (!s.send.Seal(nonceOf(counter), content.first(padded), {}, content)) return false;
  Wrap(config_.obfuscation, Kind::kTransport, msg, entropy_, txDatagram_);
  bool sent = sendDatagram(txDatagram_);

  // Whatever was just sent also tells the peer we are alive, so the pending keep-alive is dropped.
  keepaliveAt_.reset();
  restartPersistent(now);
  // Armed by the first unanswered packet and not moved by later ones: with packets at 0, 4 and 9
  // s, it still falls due 15 s plus jitter after the first. Empty messages don't arm it, because
  // the peer owes them no answer.
  if (!packet.empty() && !noReplyAt_) noReplyAt_ = now + kNoReplyTimeout + jitter();
  // Only the side that initiated renews by age, which keeps both ends from starting handshakes at
  // the same moment. The old session remains usable until 180 s, so a rekey begun at 120 s has
  // about a minute to finish without holding up traffic.
  if (s.initiator && (now - s.created >= kRekeyAfterTime || s.sendCounter > kRekeyAfterMessages)) wantHandshake();
  return sent;
}

bool Device::sendDatagram(ByteView datagram) {
  if (!config_.peer || !config_.peer->endpoint) return false;
  if (!link_.SendDatagram(*config_.peer->endpoint, datagram)) return false;
  stats_.txBytes += datagram.size();
  return true;
}

// Any authenticated message, either way, puts the persistent keep-alive off by one interval.
void Device::restartPersistent(base::TimePoint now) {
  if (config_.peer && config_.peer->keepalive > 0) persistentAt_ = now + std::chrono::seconds(config_.peer->keepalive);
}

void Device::receivedAuthenticated(const net::Endpoint& from, base::TimePoint now) {
  // The peer's address follows its authenticated messages, so a rebind on either side needs no handshake.
  if (config_.peer) config_.peer->endpoint = from;
  noReplyAt_.reset();
  restartPersistent(now);
}

// ---- handshakes ----

void Device::wantHandshake() {
  if (!up_ || !keys_) return;
  attempts_ = 0;
  const auto now = clock_.Now();
  if (lastInitiationSent_ && now - *lastInitiationSent_ < kRekeyTimeout) return;
  if (lastResponseSent_ && now - *lastResponseSent_ < kRekeyTimeout) return;
  sendInitiation();
}

void Device::Initiate() {
  if (up_ && keys_) sendInitiation();
}

// Replaces any handshake under way: a response to the earlier initiation no longer matches
// handshake_ and is ignored. Each call arms the next retry and counts as an attempt.
void Device::sendInitiation() {
  const auto now = clock_.Now();
  crypto::X25519PrivateKey ephemeral;
  entropy_.Fill(Draw::kEphemeralKey, ephemeral.span());
  const uint32_t index = newIndex();
  std::array<uint8_t, kInitiationSize> msg{};
  put32(msg.data(), DrawType(config_.obfuscation, Kind::kInitiation, entropy_));
  auto state = WriteInitiation(*keys_, ephemeral, index, MakeTimestamp(clock_.WallNow()), msg);
  if (!state) return;
  const bool haveCookie = cookie_ && now - cookieAt_ < kCookieLifetime;
  WriteMacs(msg, kInitiationMac1, keys_->peerMac1Key, haveCookie ? &*cookie_ : nullptr);
  // A cookie reply is opened with the MAC of the message it answers, so the MAC is kept together
  // with the index that receiveCookie looks for.
  std::copy_n(msg.begin() + kInitiationMac1, kMacSize, lastMac1_.begin());
  lastMac1Index_ = index;
  handshake_ = std::make_unique<Pending>();
  handshake_->state = std::move(*state);

  for (const auto& junk : MakeJunk(config_.obfuscation, entropy_)) sendDatagram(junk);
  Wrap(config_.obfuscation, Kind::kInitiation, msg, entropy_, txDatagram_);
  sendDatagram(txDatagram_);
  ++attempts_;
  lastInitiationSent_ = now;
  retryAt_ = now + kRekeyTimeout + jitter();
  restartPersistent(now);
}

// The index must be unique among the pending handshake and all three sessions, because received
// messages are matched to their keys by it alone.
uint32_t Device::newIndex() {
  for (;;) {
    auto v = static_cast<uint32_t>(entropy_.Below(Draw::kIndex, uint64_t(1) << 32));
    bool taken = (handshake_ && handshake_->state.localIndex == v);
    for (const auto* s : {current_.get(), previous_.get(), next_.get()}) taken = taken || (s && s->localIndex == v);
    if (!taken) return v;
  }
}

base::Duration Device::jitter() { return std::chrono::milliseconds(entropy_.Below(Draw::kJitter, kJitterMs)); }

// Reads four bytes unchecked, so callers must first make sure the packet holds a full 20-byte IPv4
// header. SendPacket passes the destination at offset 16, receiveTransport the source at offset
// 12.
bool Device::allowed(ByteView address) const {
  if (!config_.peer) return false;
  auto ip = net::IpAddress::V4(std::span<const uint8_t, 4>(address.data(), 4));
  return std::any_of(config_.peer->allowed.begin(), config_.peer->allowed.end(),
                     [&](const net::Prefix& p) { return p.Contains(ip); });
}

// ---- receiving ----

Receipt Device::Receive(ByteView datagram, const net::Endpoint& from) {
  if (!up_ || !keys_ || datagram.size() < kTransportMinSize) return {};
  const Obfuscation& o = config_.obfuscation;
  // Transport first: a data packet that happens to look like a handshake must not be lost to it.
  if (Matches(o, Kind::kTransport, datagram, false)) {
    Unwrap(o, Kind::kTransport, datagram, rxMessage_);
    if (auto r = receiveTransport(rxMessage_, from)) return *r;
  }
  if (Matches(o, Kind::kInitiation, datagram, false)) {
    Unwrap(o, Kind::kInitiation, datagram, rxMessage_);
    if (auto r = receiveInitiation(rxMessage_, from)) return *r;
  }
  if (Matches(o, Kind::kResponse, datagram, false)) {
    Unwrap(o, Kind::kResponse, datagram, rxMessage_);
    if (auto r = receiveResponse(rxMessage_, from)) return *r;
  }
  if (Matches(o, Kind::kCookieReply, datagram, false)) {
    Unwrap(o, Kind::kCookieReply, datagram, rxMessage_);
    if (auto r = receiveCookie(rxMessage_)) return *r;
  }
  return {};
}

std::optional<Receipt> Device::receiveTransport(std::span<uint8_t> msg, const net::Endpoint& from) {
  const auto now = clock_.Now();
  const uint32_t receiver = get32(msg.data() + 4);
  Session* s = nullptr;
  // All three sessions are searched: previous_ still opens packets that were under way during a
  // key change, and next_ must be reachable for the peer to confirm it.
  for (auto* candidate : {current_.get(), previous_.get(), next_.get()}) {
    if (candidate && candidate->localIndex == receiver) s = candidate;
  }
  if (!s || s->expired(now)) return std::nullopt;
  const uint64_t counter = get64(msg.data() + 8);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  // Opened in place: on failure the bytes are spoiled, but the other kinds are read from the datagram itself.
  auto sealed = msg.subspan(kTransportHeaderSize);
  auto content = sealed.first(sealed.size() - crypto::kAeadTagSize);
  if (!s->recv.Open(nonceOf(counter), sealed, {}, content)) return std::nullopt;
  // The window is consulted only after the tag has been verified; otherwise a forged message with
  // a high counter could make it reject genuine ones.
  if (!s->window.Accept(counter)) return Receipt{};  // authentic but replayed: nothing else can read it

  if (s == next_.get()) {
    // The peer's first message on the session we answered confirms it.
    previous_ = std::move(current_);
    // The move hands over ownership without moving the Session itself, so s stays valid and equals
    // current_ from here on.
    current_ = std::move(next_);
    // Our own initiation, if one was under way, is no longer needed.
    handshake_.reset();
    retryAt_.reset();
    attempts_ = 0;
    stats_.lastHandshake = clock_.WallNow();
    link_.OnEvent(Event::kHandshakeDone);
  }
  stats_.rxBytes += msg.size();
  receivedAuthenticated(from, now);
  // On a session that mostly receives, the age check in sendTransport may never run. From 165 s
  // on, an incoming message asks for the rekey instead, 15 s before the session expires.
  if (s == current_.get() && s->initiator && !s->rekeyedOnReceive && now - s->created >= kRekeyOnReceiveAfter) {
    s->rekeyedOnReceive = true;
    wantHandshake();
  }
  // If this message has just confirmed next_, packets that were waiting for a session can leave
  // now.
  flushQueue();

  Receipt r{Receipt::What::kTransport, counter, true, {}};
  // An empty message or one starting with a zero byte is a keep-alive. It returns before
  // keepaliveAt_ is armed, so two idle ends don't keep answering each other.
  if (content.empty() || content[0] == 0) return r;
  // Padding is cut off by the IPv4 total length.
  if (content.size() < 20 || content[0] >> 4 != 4) return Receipt{};
  // The sender's padding is still attached: a 100-byte packet arrives as 112 bytes, and its header
  // says 100, which is what gets delivered. A length beyond the content is refused.
  const size_t length = size_t(content[2]) << 8 | content[3];
  if (length < 20 || length > content.size()) return Receipt{};
  if (!allowed(content.subspan(12, 4))) return Receipt{};
  // Gives our side 10 s to send something of its own; sendTransport cancels the deadline, and if
  // nothing is sent, Tick sends a keep-alive. Further packets don't postpone it.
  if (!keepaliveAt_) keepaliveAt_ = now + kKeepaliveTimeout;
  link_.DeliverPacket(content.first(length));
  r.keepalive = false;
  return r;
}

std::optional<Receipt> Device::receiveInitiation(ByteView msg, const net::Endpoint& from) {
  const auto now = clock_.Now();
  if (!CheckMac1(msg, kInitiationMac1, keys_->ownMac1Key)) return std::nullopt;
  auto in = ReadInitiation(*keys_, msg);
  if (!in) return std::nullopt;
  // A replayed or flooded initiation must not displace a live handshake.
  if (lastTimestamp_ && std::memcmp(in->timestamp.data(), lastTimestamp_->data(), 12) <= 0) return Receipt{};
  if (lastInitiationAccepted_ && now - *lastInitiationAccepted_ < kInitiationFlood) return Receipt{};
  lastTimestamp_ = in->timestamp;
  lastInitiationAccepted_ = now;
  stats_.rxBytes += kInitiationSize;
  receivedAuthenticated(from, now);

  crypto::X25519PrivateKey ephemeral;
  entropy_.Fill(Draw::kEphemeralKey, ephemeral.span());
  const uint32_t index = newIndex();
  std::array<uint8_t, kResponseSize> resp{};
  put32(resp.data(), DrawType(config_.obfuscation, Kind::kResponse, entropy_));
  auto keys = WriteResponse(*keys_, in->state, ephemeral, index, resp);
  if (!keys) return Receipt{};
  const bool haveCookie = cookie_ && now - cookieAt_ < kCookieLifetime;
  WriteMacs(resp, kResponseMac1, keys_->peerMac1Key, haveCookie ? &*cookie_ : nullptr);
  std::copy_n(resp.begin() + kResponseMac1, kMacSize, lastMac1_.begin());
  lastMac1Index_ = index;
  // Stored as next_ while current_ goes on carrying our traffic, since the peer may never receive
  // the response. A newer initiation simply replaces an unconfirmed next_.
  next_ = makeSession(*keys, index, in->state.remoteIndex, now, false);
  eraseAt_ = now + kEraseAfter;
  Wrap(config_.obfuscation, Kind::kResponse, resp, entropy_, txDatagram_);
  sendDatagram(txDatagram_);
  lastResponseSent_ = now;
  restartPersistent(now);

  Receipt r{Receipt::What::kInitiation, 0, false, in->timestamp};
  return r;
}

// Completes our own handshake. The index and MAC are checked before the costlier key computation,
// and handshake_ is cleared only after success, so a forged response leaves the genuine one still
// acceptable.
std::optional<Receipt> Device::receiveResponse(ByteView msg, const net::Endpoint& from) {
  const auto now = clock_.Now();
  if (!handshake_ || get32(msg.data() + 8) != handshake_->state.localIndex) return std::nullopt;
  if (!CheckMac1(msg, kResponseMac1, keys_->ownMac1Key)) return std::nullopt;
  auto keys = ReadResponse(*keys_, handshake_->state, msg);
  if (!keys) return std::nullopt;
  auto session = makeSession(*keys, handshake_->state.localIndex, get32(msg.data() + 4), now, true);
  // An unconfirmed next_ is kept for receiving in preference to current_, since the peer may
  // already be sending on it. It also empties next_, so a late message on that session cannot
  // displace the new one.
  if (next_) {
    previous_ = std::move(next_);
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(session);
  handshake_.reset();
  retryAt_.reset();
  attempts_ = 0;
  eraseAt_ = now + kEraseAfter;
  stats_.lastHandshake = clock_.WallNow();
  stats_.rxBytes += kResponseSize;
  receivedAuthenticated(from, now);
  link_.OnEvent(Event::kHandshakeDone);

  // The responder can use the session only once a transport message arrives on it.
  const bool queued = !queue_.empty();
  flushQueue();
  // With packets queued, the flush has already sent that first message; otherwise an empty one
  // confirms the session.
  if (!queued) sendTransport(*current_, {});
  return Receipt{Receipt::What::kResponse, 0, false, {}};
}

// Keeps the cookie for the MACs of later handshake messages, which use it for 120 s. The index
// must be that of our last initiation or response, the one whose MAC was saved.
std::optional<Receipt> Device::receiveCookie(ByteView msg) {
  if (!lastMac1Index_ || get32(msg.data() + 4) != *lastMac1Index_) return std::nullopt;
  auto cookie = OpenCookie(keys_->peerCookieKey, lastMac1_, msg);
  if (!cookie) return std::nullopt;
  // The next retry carries it; sending early would only add load to a loaded server.
  cookie_ = *cookie;
  cookieAt_ = clock_.Now();
  return Receipt{Receipt::What::kCookieReply, 0, false, {}};
}

// ---- timers ----

void Device::Tick() {
  if (!up_ || !keys_) return;
  const auto now = clock_.Now();
  if (due(eraseAt_, now)) {
    current_.reset(), previous_.reset(), next_.reset(), handshake_.reset();
    eraseAt_.reset(), retryAt_.reset();
    link_.OnEvent(Event::kSessionsErased);
  }
  if (due(retryAt_, now)) {
    retryAt_.reset();
    // The count rises with each initiation sent, so after the twentieth one more retry interval
    // passes before giving up. Nothing is retried after that until new traffic or another timer
    // asks for a handshake.
    if (attempts_ >= kMaxAttempts) {
      handshake_.reset();
      queue_.clear();
      attempts_ = 0;
      link_.OnEvent(Event::kHandshakeGaveUp);
    } else {
      sendInitiation();
    }
  }
  if (due(noReplyAt_, now)) {
    noReplyAt_.reset();
    wantHandshake();
  }
  if (due(keepaliveAt_, now)) {
    keepaliveAt_.reset();
    SendKeepalive();
  }
  // If the keep-alive above has just gone out, sendTransport has already moved this deadline one
  // interval ahead, so two timers due together send one message.
  if (due(persistentAt_, now)) {
    persistentAt_.reset();
    SendKeepalive();
  }
}

std::optional<base::TimePoint> Device::NextDeadline() const {
  std::optional<base::TimePoint> next;
  // A timer missing from this list would not wake the driver and would run late, at some other
  // timer's tick.
  for (const auto& t : {eraseAt_, retryAt_, noReplyAt_, keepaliveAt_, persistentAt_}) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

std::unique_ptr<Device::Session> Device::makeSession(const SessionKeys& keys, uint32_t local, uint32_t remote,
                                                     base::TimePoint now, bool initiator) {
  auto send = crypto::ChaCha20Poly1305::Create(keys.send.view());
  auto recv = crypto::ChaCha20Poly1305::Create(keys.recv.view());
  // Keys are always 32 bytes, so creation fails only without memory.
  if (!send || !recv) std::abort();
  // The values follow the order of Session's fields, so a field added or moved there must be
  // matched here. The send counter starts at zero, which is sound because each handshake yields
  // new keys.
  auto s = std::unique_ptr<Session>(
      new Session{std::move(*send), std::move(*recv), local, remote, 0, {}, now, initiator, false});
  return s;
}

}  // namespace awg::device
