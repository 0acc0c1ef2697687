// The handshake's cryptography: both messages of each role, the MACs, the cookie and the timestamp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/crypto/bytes.hpp"
#include "base/crypto/x25519.hpp"
#include "base/error.hpp"

namespace awg::device {

using crypto::ByteView;
using crypto::Secret;
using PublicKey = std::array<uint8_t, 32>;
using Timestamp = std::array<uint8_t, 12>;
using Cookie = Secret<16>;

// Message sizes and the offsets of their fields, the type field (four bytes at 0) included.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header and tag: a keep-alive
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

// Our static pair, the peer's public key and the optional preshared key, with what follows from them once.
struct StaticKeys {
  crypto::X25519PrivateKey privateKey;
  PublicKey publicKey{};
  PublicKey peer{};
  Secret<32> preshared;       // zeros when none is set
  Secret<32> staticShared;    // DH(our static, the peer's static)
  PublicKey peerMac1Key{};    // HASH("mac1----" ‖ peer): for the messages we send
  PublicKey peerCookieKey{};  // HASH("cookie--" ‖ peer): opens the peer's cookie replies
  PublicKey ownMac1Key{};     // HASH("mac1----" ‖ ours): for the messages we receive
};

// Fails when the peer's key gives no shared secret (a key of small order).
base::Result<StaticKeys> MakeStaticKeys(const crypto::X25519PrivateKey& privateKey, const PublicKey& peer,
                                        ByteView preshared);

// A handshake in progress: the chaining key, the hash and our ephemeral key.
struct HandshakeState {
  Secret<32> chain;
  Secret<32> hash;
  crypto::X25519PrivateKey ephemeral;
  PublicKey remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// The keys of one session, from our side.
struct SessionKeys {
  Secret<32> send;
  Secret<32> recv;
};

// Writes an initiation's sender, ephemeral, static and time fields into msg (all but type and MACs).
base::Result<HandshakeState> WriteInitiation(const StaticKeys& keys, const crypto::X25519PrivateKey& ephemeral,
                                             uint32_t sender, const Timestamp& timestamp,
                                             std::span<uint8_t, kInitiationSize> msg);
// Opens a response to our initiation; the state is left unchanged, so a forgery spoils nothing.
base::Result<SessionKeys> ReadResponse(const StaticKeys& keys, const HandshakeState& state, ByteView msg);

struct ReceivedInitiation {
  HandshakeState state;
  Timestamp timestamp{};
};
// Opens the peer's initiation; its static key must be the peer's.
base::Result<ReceivedInitiation> ReadInitiation(const StaticKeys& keys, ByteView msg);
// Writes a response's sender, receiver, ephemeral and empty fields into msg.
base::Result<SessionKeys> WriteResponse(const StaticKeys& keys, HandshakeState& state,
                                        const crypto::X25519PrivateKey& ephemeral, uint32_t sender,
                                        std::span<uint8_t, kResponseSize> msg);

// mac1 over the bytes before it, then mac2 over the bytes before it (zeros without a cookie).
void WriteMacs(std::span<uint8_t> msg, size_t mac1At, const PublicKey& mac1Key, const Cookie* cookie);
bool CheckMac1(ByteView msg, size_t mac1At, const PublicKey& mac1Key);
// Opens a cookie reply's cookie, sealed against the mac1 we last sent.
base::Result<Cookie> OpenCookie(const PublicKey& cookieKey, ByteView mac1, ByteView msg);

// The initiation's 12-byte time: TAI64 seconds and nanoseconds with the low 24 bits cleared, big-endian.
Timestamp MakeTimestamp(base::WallTime now);

}  // namespace awg::device
