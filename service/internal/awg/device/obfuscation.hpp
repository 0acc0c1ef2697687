// Disguise of the messages on the wire: random type values, random prefixes, header masking and junk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "service/internal/awg/device/entropy.hpp"

namespace awg::device {

enum class Kind : uint8_t { kInitiation, kResponse, kCookieReply, kTransport };
inline constexpr int kKinds = 4;

// A closed range of type values.
struct TypeRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool Contains(uint32_t v) const { return min <= v && v <= max; }
  friend bool operator==(const TypeRange&, const TypeRange&) = default;
};

// The settings that must equal the server's (prefix lengths, type ranges, header key) and the junk settings,
// which need not. Indexed by Kind.
struct Obfuscation {
  std::array<uint32_t, kKinds> prefix{0, 0, 0, 0};
  std::array<TypeRange, kKinds> types{TypeRange{1, 1}, TypeRange{2, 2}, TypeRange{3, 3}, TypeRange{4, 4}};
  std::optional<crypto::Secret<32>> headerKey;
  uint32_t junkCount = 0;
  uint32_t junkMin = 0;
  uint32_t junkMax = 0;
};

// Masking needs twelve clear prefix bytes as its nonce.
inline constexpr uint32_t kMinPrefixWithHeaderKey = 12;

// The message's size without prefix (the transport's least size).
size_t MessageSize(Kind kind);

// Whether a datagram reads as this kind: its length fits and its unmasked type lies in the kind's range.
bool Matches(const Obfuscation& o, Kind kind, crypto::ByteView datagram, bool exactLength);

// The message inside a datagram of this kind, unmasked, with the prefix removed. The caller checks Matches first.
// The form with an output buffer reuses its memory, so the data path allocates nothing once it is warm.
void Unwrap(const Obfuscation& o, Kind kind, crypto::ByteView datagram, std::vector<uint8_t>& message);
std::vector<uint8_t> Unwrap(const Obfuscation& o, Kind kind, crypto::ByteView datagram);

// Builds prefix ‖ masked message. The type field (the first four bytes) must already hold the drawn type and the
// MACs must cover it. With a header key the prefix is drawn again, a bounded number of times, until the server,
// which tries initiation, response, cookie reply and transport in this order, would read the datagram as this kind.
void Wrap(const Obfuscation& o, Kind kind, crypto::ByteView message, Entropy& entropy, std::vector<uint8_t>& datagram);
std::vector<uint8_t> Wrap(const Obfuscation& o, Kind kind, crypto::ByteView message, Entropy& entropy);

// A type value drawn uniformly from the kind's range, ends included.
uint32_t DrawType(const Obfuscation& o, Kind kind, Entropy& entropy);

// The junk datagrams sent before each initiation: random bytes of random length, at least one byte each.
std::vector<std::vector<uint8_t>> MakeJunk(const Obfuscation& o, Entropy& entropy);

}  // namespace awg::device
