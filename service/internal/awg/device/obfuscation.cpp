// Disguise of the messages on the wire, and its undoing on receipt.
#include "service/internal/awg/device/obfuscation.hpp"

#include <algorithm>

#include "base/crypto/aead.hpp"

namespace awg::device {
namespace {

constexpr size_t kSizes[kKinds] = {148, 92, 64, 32};
// Bytes of a transport message that are masked: type, receiver and counter, the rest being sealed anyway.
constexpr size_t kTransportMasked = 16;
constexpr int kMaxPrefixDraws = 16;

size_t maskedBytes(Kind kind, size_t messageSize) {
  return kind == Kind::kTransport ? std::min(messageSize, kTransportMasked) : messageSize;
}

// XORs bytes with the header keystream whose nonce is the prefix's first twelve bytes.
void mask(const Obfuscation& o, crypto::ByteView prefix, std::span<uint8_t> bytes) {
  if (!o.headerKey || prefix.size() < 12) return;
  (void)crypto::ChaCha20Xor(o.headerKey->view(), prefix.first(12), bytes);
}

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first message kind the server would make of this datagram.
std::optional<Kind> serverReading(const Obfuscation& o, crypto::ByteView datagram) {
  for (Kind k : {Kind::kInitiation, Kind::kResponse, Kind::kCookieReply, Kind::kTransport}) {
    if (Matches(o, k, datagram, true)) return k;
  }
  return std::nullopt;
}

}  // namespace

size_t MessageSize(Kind kind) { return kSizes[static_cast<int>(kind)]; }

bool Matches(const Obfuscation& o, Kind kind, crypto::ByteView datagram, bool exactLength) {
  const size_t s = o.prefix[static_cast<int>(kind)];
  const size_t size = MessageSize(kind);
  if (datagram.size() < kSizes[3] || datagram.size() < s + size) return false;
  if (kind != Kind::kTransport && exactLength && datagram.size() != s + size) return false;
  std::array<uint8_t, 4> type;
  std::copy_n(datagram.begin() + static_cast<std::ptrdiff_t>(s), 4, type.begin());
  if (o.headerKey) {
    if (datagram.size() < 12) return false;
    mask(o, datagram.first(12), type);
  }
  return o.types[static_cast<int>(kind)].Contains(load32(type.data()));
}

void Unwrap(const Obfuscation& o, Kind kind, crypto::ByteView datagram, std::vector<uint8_t>& msg) {
  const size_t s = o.prefix[static_cast<int>(kind)];
  // Handshake messages may carry random trailing bytes, which are cut off here.
  const size_t end = kind == Kind::kTransport ? datagram.size() : s + MessageSize(kind);
  msg.assign(datagram.begin() + static_cast<std::ptrdiff_t>(s), datagram.begin() + static_cast<std::ptrdiff_t>(end));
  mask(o, datagram.first(s), std::span<uint8_t>(msg).first(maskedBytes(kind, msg.size())));
}

std::vector<uint8_t> Unwrap(const Obfuscation& o, Kind kind, crypto::ByteView datagram) {
  std::vector<uint8_t> msg;
  Unwrap(o, kind, datagram, msg);
  return msg;
}

std::vector<uint8_t> Wrap(const Obfuscation& o, Kind kind, crypto::ByteView message, Entropy& entropy) {
  std::vector<uint8_t> out;
  Wrap(o, kind, message, entropy, out);
  return out;
}

void Wrap(const Obfuscation& o, Kind kind, crypto::ByteView message, Entropy& entropy, std::vector<uint8_t>& out) {
  const size_t s = o.prefix[static_cast<int>(kind)];
  out.resize(s + message.size());
  for (int draw = 0;; ++draw) {
    std::span<uint8_t> prefix(out.data(), s);
    entropy.Fill(Draw::kPrefix, prefix);
    std::copy(message.begin(), message.end(), out.begin() + static_cast<std::ptrdiff_t>(s));
    mask(o, prefix, std::span<uint8_t>(out).subspan(s, maskedBytes(kind, message.size())));
    // Only a header key makes the reading depend on the prefix; without one a redraw changes nothing.
    if (!o.headerKey || draw + 1 >= kMaxPrefixDraws || serverReading(o, out) == kind) return;
  }
}

uint32_t DrawType(const Obfuscation& o, Kind kind, Entropy& entropy) {
  const TypeRange& r = o.types[static_cast<int>(kind)];
  return r.min + static_cast<uint32_t>(entropy.Below(Draw::kType, uint64_t(r.max) - r.min + 1));
}

std::vector<std::vector<uint8_t>> MakeJunk(const Obfuscation& o, Entropy& entropy) {
  std::vector<std::vector<uint8_t>> junk;
  for (uint32_t i = 0; i < o.junkCount; ++i) {
    uint64_t size = o.junkMin;
    if (o.junkMax > o.junkMin) size += entropy.Below(Draw::kJunk, uint64_t(o.junkMax) - o.junkMin);
    // A Linux server often loses the datagram that follows an empty one.
    std::vector<uint8_t> d(std::max<uint64_t>(size, 1));
    entropy.Fill(Draw::kJunk, d);
    junk.push_back(std::move(d));
  }
  return junk;
}

}  // namespace awg::device
