// The handshake pattern IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s, in both roles.
#include "service/internal/awg/device/noise.hpp"

#include <cstring>
#include <string_view>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"

namespace awg::device {
namespace {

// These strings are hashed into the starting state and into the MAC and cookie keys, so both ends
// must use the same bytes. Changing a single character makes every sealed field fail to open.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Field offsets.
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTime = 88;
// The fields end where the MACs begin: the empty field is a bare 16-byte tag at 44, and 44 + 16 =
// 60 is kResponseMac1.
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
constexpr size_t kCookieNonce = 8, kCookieSealed = 32;

base::Error handshakeError(const char* what) { return base::Error(what, base::errc::kProtocol); }

Secret<32> hashOf(ByteView a, ByteView b) {
  crypto::Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  Secret<32> out(crypto::Blake2s256(joined));
  crypto::Wipe(joined.data(), joined.size());
  return out;
}

// The running hash is the associated data of each sealed field, so writer and reader must absorb
// the same fields in the same order. The old hash is copied into the joined buffer before it is
// overwritten, which lets it be both input and output.
void absorb(Secret<32>& hash, ByteView x) { hash = hashOf(hash.view(), x); }

// KDF with one, two or three outputs; unused outputs may be null.
void kdf(ByteView chain, ByteView input, Secret<32>* t1, Secret<32>* t2 = nullptr, Secret<32>* t3 = nullptr) {
  // The chain is consumed here, before any output is assigned, so callers may pass the same secret
  // as chain and as t1.
  Secret<32> prk(crypto::HmacBlake2s(chain, input));
  // Each later block is the previous 32-byte output followed by a counter byte: the first output
  // is the HMAC of {1}, the second of a ‖ 2, the third of b ‖ 3.
  uint8_t block[33];
  block[0] = 1;
  Secret<32> a(crypto::HmacBlake2s(prk.view(), ByteView(block, 1)));
  Secret<32> b, c;
  if (t2 || t3) {
    std::memcpy(block, a.data(), 32);
    block[32] = 2;
    b = Secret<32>(crypto::HmacBlake2s(prk.view(), ByteView(block, 33)));
  }
  if (t3) {
    std::memcpy(block, b.data(), 32);
    block[32] = 3;
    c = Secret<32>(crypto::HmacBlake2s(prk.view(), ByteView(block, 33)));
  }
  crypto::Wipe(block, sizeof block);
  if (t1) *t1 = a;
  if (t2) *t2 = b;
  if (t3) *t3 = c;
}

// A failed exchange becomes a protocol error, so no key is ever derived from a point that gives no
// shared secret.
base::Result<Secret<32>> dh(const crypto::X25519PrivateKey& priv, const PublicKey& pub) {
  auto shared = crypto::X25519(priv, pub);
  if (!shared) return base::Fail(handshakeError("DH дал нулевой секрет"));
  return *shared;
}

// A constant nonce is sound only because each key from kdf seals a single field. Sealing a second
// field under the same key would repeat the nonce, so derive a new key first.
const std::array<uint8_t, 12> kZeroNonce{};

// The output must be 16 bytes longer than the plaintext, for the tag: 32 becomes 48 for the static
// key, 12 becomes 28 for the time, 0 becomes 16 for the empty field.
base::Status seal(const Secret<32>& key, ByteView plain, ByteView ad, std::span<uint8_t> out) {
  auto aead = crypto::ChaCha20Poly1305::Create(key.view());
  if (!aead) return base::Fail(aead.error());
  return aead->Seal(kZeroNonce, plain, ad, out);
}

base::Status open(const Secret<32>& key, ByteView sealed, ByteView ad, std::span<uint8_t> out) {
  auto aead = crypto::ChaCha20Poly1305::Create(key.view());
  if (!aead) return base::Fail(aead.error());
  return aead->Open(kZeroNonce, sealed, ad, out);
}

// Little-endian whatever the host: 0x01020304 is written as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The result has the type of a public key but is a hash, used as a symmetric key for a MAC or a
// cookie and not as a curve point.
PublicKey labelled(std::string_view label, const PublicKey& key) {
  Secret<32> h = hashOf(crypto::AsBytes(label), key);
  PublicKey out;
  std::memcpy(out.data(), h.data(), 32);
  return out;
}

// The chain and hash before anything is exchanged: they depend only on the responder's static key.
void initialState(HandshakeState& st, const PublicKey& responderStatic) {
  // The initiator passes the peer's key and the responder its own public key, so both start from
  // the same state.
  st.chain = Secret<32>(crypto::Blake2s256(crypto::AsBytes(kConstruction)));
  st.hash = hashOf(st.chain.view(), crypto::AsBytes(kIdentifier));
  absorb(st.hash, responderStatic);
}

// Steps 5 to 8 after both DH values of the response are known: the session keys, with the empty field written or
// checked against the hash.
base::Result<SessionKeys> finishResponse(const StaticKeys& keys, HandshakeState& st, const Secret<32>& ee,
                                         const Secret<32>& se, std::span<uint8_t, 16> empty, bool write,
                                         bool initiator) {
  // The order is part of the protocol: ee, then se, then the preshared key. With no preshared key
  // the zeros are still mixed in, so the steps stay the same.
  kdf(st.chain.view(), ee.view(), &st.chain);
  kdf(st.chain.view(), se.view(), &st.chain);
  Secret<32> tau, key;
  kdf(st.chain.view(), keys.preshared.view(), &st.chain, &tau, &key);
  // tau goes into the hash before the empty field is sealed, which ties the tag to the preshared
  // key through both the key and the associated data.
  absorb(st.hash, tau.view());
  if (write) {
    if (auto s = seal(key, {}, st.hash.view(), empty); !s) return base::Fail(s.error());
  } else {
    // There is no plaintext, only a tag to verify. It matches only if both sides reached the same
    // chain and hash, so a different preshared key fails here.
    if (auto s = open(key, empty, st.hash.view(), {}); !s) return base::Fail(handshakeError("ответ не вскрылся"));
  }
  absorb(st.hash, empty);
  SessionKeys out;
  Secret<32> first, second;
  // The first output protects initiator to responder traffic and the second the other direction.
  // The roles therefore swap them, and one side's send is the other's recv.
  kdf(st.chain.view(), {}, &first, &second);
  out.send = initiator ? first : second;
  out.recv = initiator ? second : first;
  return out;
}

}  // namespace

base::Result<StaticKeys> MakeStaticKeys(const crypto::X25519PrivateKey& privateKey, const PublicKey& peer,
                                        ByteView preshared) {
  StaticKeys k;
  k.privateKey = privateKey;
  auto pub = crypto::X25519Public(privateKey);
  if (!pub) return base::Fail(pub.error());
  k.publicKey = *pub;
  k.peer = peer;
  k.preshared = Secret<32>(preshared);
  // This secret depends on the long-term keys alone, so it is computed once and reused by
  // WriteInitiation and ReadInitiation.
  auto ss = dh(privateKey, peer);
  if (!ss) return base::Fail(ss.error());
  k.staticShared = *ss;
  k.peerMac1Key = labelled(kLabelMac1, peer);
  k.peerCookieKey = labelled(kLabelCookie, peer);
  k.ownMac1Key = labelled(kLabelMac1, k.publicKey);
  return k;
}

base::Result<HandshakeState> WriteInitiation(const StaticKeys& keys, const crypto::X25519PrivateKey& ephemeral,
                                             uint32_t sender, const Timestamp& timestamp,
                                             std::span<uint8_t, kInitiationSize> msg) {
  // The returned state holds the ephemeral key, chain and hash that ReadResponse needs, so it has
  // to be kept until the answer arrives.
  HandshakeState st;
  st.ephemeral = ephemeral;
  st.localIndex = sender;
  initialState(st, keys.peer);
  auto epub = crypto::X25519Public(ephemeral);
  if (!epub) return base::Fail(epub.error());
  put32(msg.data() + kInitSender, sender);
  std::memcpy(msg.data() + kInitEphemeral, epub->data(), 32);
  absorb(st.hash, *epub);
  kdf(st.chain.view(), *epub, &st.chain);

  auto es = dh(ephemeral, keys.peer);
  if (!es) return base::Fail(es.error());
  Secret<32> key;
  kdf(st.chain.view(), es->view(), &st.chain, &key);
  auto staticField = msg.subspan(kInitStatic, 48);
  if (auto s = seal(key, keys.publicKey, st.hash.view(), staticField); !s) return base::Fail(s.error());
  // The sealed bytes are absorbed, not the plaintext, so the time field's tag also covers this
  // ciphertext.
  absorb(st.hash, staticField);

  // Mixing in the static secret makes the time field's key depend on a static private key, which
  // an ephemeral key alone cannot supply.
  kdf(st.chain.view(), keys.staticShared.view(), &st.chain, &key);
  auto timeField = msg.subspan(kInitTime, 28);
  if (auto s = seal(key, timestamp, st.hash.view(), timeField); !s) return base::Fail(s.error());
  absorb(st.hash, timeField);
  return st;
}

base::Result<SessionKeys> ReadResponse(const StaticKeys& keys, const HandshakeState& state, ByteView msg) {
  // The fixed offsets below rely on this check. Bytes past the fields are ignored, and the
  // receiver index and MACs are not examined here.
  if (msg.size() < kResponseSize) return base::Fail(handshakeError("ответ короче 92 байт"));
  HandshakeState st = state;  // a copy: a forged response leaves the handshake as it was
  st.remoteIndex = get32(msg.data() + kRespSender);
  std::memcpy(st.remoteEphemeral.data(), msg.data() + kRespEphemeral, 32);
  absorb(st.hash, st.remoteEphemeral);
  kdf(st.chain.view(), st.remoteEphemeral, &st.chain);
  auto ee = dh(st.ephemeral, st.remoteEphemeral);
  if (!ee) return base::Fail(ee.error());
  // Our static key with their ephemeral gives the same value as the responder's ephemeral with our
  // public key in WriteResponse.
  auto se = dh(keys.privateKey, st.remoteEphemeral);
  if (!se) return base::Fail(se.error());
  std::array<uint8_t, 16> empty;
  std::memcpy(empty.data(), msg.data() + kRespEmpty, 16);
  return finishResponse(keys, st, *ee, *se, empty, false, true);
}

base::Result<ReceivedInitiation> ReadInitiation(const StaticKeys& keys, ByteView msg) {
  if (msg.size() < kInitiationSize) return base::Fail(handshakeError("инициация короче 148 байт"));
  ReceivedInitiation out;
  HandshakeState& st = out.state;
  initialState(st, keys.publicKey);
  st.remoteIndex = get32(msg.data() + kInitSender);
  std::memcpy(st.remoteEphemeral.data(), msg.data() + kInitEphemeral, 32);
  absorb(st.hash, st.remoteEphemeral);
  kdf(st.chain.view(), st.remoteEphemeral, &st.chain);

  auto es = dh(keys.privateKey, st.remoteEphemeral);
  if (!es) return base::Fail(es.error());
  Secret<32> key;
  kdf(st.chain.view(), es->view(), &st.chain, &key);
  auto staticField = msg.subspan(kInitStatic, 48);
  PublicKey remoteStatic;
  if (!open(key, staticField, st.hash.view(), remoteStatic)) return base::Fail(handshakeError("ключ не вскрылся"));
  // A field that opens only shows that the sender knows our public key. The comparison must
  // precede the next step, because staticShared belongs to this one peer.
  if (!crypto::ConstantTimeEqual(remoteStatic, keys.peer)) return base::Fail(handshakeError("чужой ключ"));
  absorb(st.hash, staticField);

  kdf(st.chain.view(), keys.staticShared.view(), &st.chain, &key);
  auto timeField = msg.subspan(kInitTime, 28);
  // The time is returned but not compared with earlier ones, so detecting a repeated initiation is
  // left to the caller.
  if (!open(key, timeField, st.hash.view(), out.timestamp)) return base::Fail(handshakeError("время не вскрылось"));
  absorb(st.hash, timeField);
  return out;
}

base::Result<SessionKeys> WriteResponse(const StaticKeys& keys, HandshakeState& st,
                                        const crypto::X25519PrivateKey& ephemeral, uint32_t sender,
                                        std::span<uint8_t, kResponseSize> msg) {
  // The state must come from ReadInitiation and serves one response: chain and hash advance in
  // place, even if a later step fails.
  st.ephemeral = ephemeral;
  st.localIndex = sender;
  auto epub = crypto::X25519Public(ephemeral);
  if (!epub) return base::Fail(epub.error());
  put32(msg.data() + kRespSender, sender);
  put32(msg.data() + kRespReceiver, st.remoteIndex);
  std::memcpy(msg.data() + kRespEphemeral, epub->data(), 32);
  absorb(st.hash, *epub);
  kdf(st.chain.view(), *epub, &st.chain);
  auto ee = dh(ephemeral, st.remoteEphemeral);
  if (!ee) return base::Fail(ee.error());
  PublicKey remoteStatic = keys.peer;
  auto se = dh(ephemeral, remoteStatic);
  if (!se) return base::Fail(se.error());
  return finishResponse(keys, st, *ee, *se, msg.subspan<kRespEmpty, 16>(), true, false);
}

// The type and all fields must be in place first, since mac1 covers them and mac2 covers mac1 too.
// In an initiation mac1 lies at 116 and mac2 at 132, ending at 148.
void WriteMacs(std::span<uint8_t> msg, size_t mac1At, const PublicKey& mac1Key, const Cookie* cookie) {
  // Both MACs are keyed BLAKE2s with a 16-byte output; a failure here would be a broken library.
  (void)crypto::Blake2sMac(mac1Key, msg.first(mac1At), msg.subspan(mac1At, kMacSize));
  auto mac2 = msg.subspan(mac1At + kMacSize, kMacSize);
  if (cookie) {
    (void)crypto::Blake2sMac(cookie->view(), msg.first(mac1At + kMacSize), mac2);
  } else {
    std::fill(mac2.begin(), mac2.end(), 0);
  }
}

// The key derives from our public key, so a match shows that the sender knows that key, not who
// the sender is. mac2 is not checked.
bool CheckMac1(ByteView msg, size_t mac1At, const PublicKey& mac1Key) {
  if (msg.size() < mac1At + kMacSize) return false;
  std::array<uint8_t, kMacSize> want;
  if (!crypto::Blake2sMac(mac1Key, msg.first(mac1At), want)) return false;
  return crypto::ConstantTimeEqual(want, msg.subspan(mac1At, kMacSize));
}

base::Result<Cookie> OpenCookie(const PublicKey& cookieKey, ByteView mac1, ByteView msg) {
  if (msg.size() < kCookieReplySize) return base::Fail(handshakeError("ответ с cookie короче 64 байт"));
  auto aead = crypto::XChaCha20Poly1305::Create(cookieKey);
  if (!aead) return base::Fail(aead.error());
  // The 32 sealed bytes are a 16-byte cookie and its tag. With mac1 as associated data, a reply to
  // a different message does not open.
  auto plain = aead->Open(msg.subspan(kCookieNonce, 24), msg.subspan(kCookieSealed, 32), mac1);
  if (!plain) return base::Fail(handshakeError("cookie не вскрылся"));
  Cookie cookie(*plain);
  crypto::Wipe(plain->data(), plain->size());
  return cookie;
}

Timestamp MakeTimestamp(base::WallTime now) {
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second remains, under 10^9, so it fits in 32 bits.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  uint64_t tai = 0x400000000000000AULL + static_cast<uint64_t>(secs.count());
  // The low bits are cleared so that the time gives away less about the host's clock.
  uint32_t ns = static_cast<uint32_t>(nanos) & ~0xFFFFFFu;
  Timestamp t;
  // Big-endian order makes a bytewise comparison follow time. Clearing 24 bits leaves steps of
  // about 16.8 ms: 20,000,000 ns becomes 16,777,216, and two times within one step come out equal.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

}  // namespace awg::device
