// Each primitive against its published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto/aead.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/x25519.hpp"
#include "base/text/encoding.hpp"

namespace crypto {
namespace {

// The text must be valid hex: the parse result is dereferenced without a check.
Bytes unhex(std::string_view s) { return *text::ParseHex(s); }

template <size_t N>
std::array<uint8_t, N> unhexArray(std::string_view s) {
  std::array<uint8_t, N> a{};
  Bytes b = unhex(s);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

std::string hex(ByteView b) { return text::Hex(b); }

// 114 bytes long, so either AEAD seals it to 130: 114 of ciphertext and 16 of tag.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Hash, PublishedVectors) {
  EXPECT_EQ(hex(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(Md5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 7693, appendix B, and the empty message.
  EXPECT_EQ(hex(Blake2s256(AsBytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(Blake2s256({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // Splitting "abc" into "a" and "bc" must not change the digest: the stream hashes the joined
  // bytes, not the pieces.
  Sha256Stream stream;
  stream.Update(AsBytes("a"));
  stream.Update(AsBytes("bc"));
  EXPECT_EQ(stream.Finish(), Sha256(AsBytes("abc")));
  // Finish also resets the stream, so a second call with no Update between gives the hash of the
  // empty message.
  EXPECT_EQ(stream.Finish(), Sha256({}));
}

TEST(Hash, KeyedBlake2s) {
  // The BLAKE2 reference known-answer test: key 00..1f, empty message.
  Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::array<uint8_t, 32> mac32{};
  ASSERT_TRUE(Blake2sMac(key, {}, mac32));
  EXPECT_EQ(hex(mac32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");

  // A tunnel handshake's first MAC: 16 bytes, keyed by BLAKE2s("mac1----" || the responder's public key), over the
  // message up to the MAC.
  Bytes server_public = unhex("91e3c5be6aeec5d3630c36b2e2b8137d15f6ac37652f758aecb4ecf1e779ea5c");
  Bytes label = unhex("6d6163312d2d2d2d");
  label.insert(label.end(), server_public.begin(), server_public.end());
  // The MAC key is itself a hash, of the 8-byte label followed by the 32-byte public key, so the
  // order of the insert above matters.
  Blake2sDigest mac_key = Blake2s256(label);
  Bytes datagram = unhex(
      "01000000009431cfc0a693c72cbf51da326e80a74fa1ed931a965499ac548349f3db5c665077af2cf809cad77fde27a6479baeac446c94e5"
      "a67221e8773b14361c4571afdcebb1a86b7e3dac0a70e3ed4fed5a573738940fd882bc5084fba36c9d61f5cde674bb466a6492fb99dd8191"
      "8e87aa8993b0d87ec81eb814043e9ece7aae7d2900000000000000000000000000000000");
  ASSERT_EQ(datagram.size(), 148u);
  // The size of the output array selects the MAC length. BLAKE2s mixes that length into its
  // starting state, so a 16-byte MAC is not the first half of a 32-byte one and has to be computed
  // as such.
  std::array<uint8_t, 16> mac1{};
  // The MAC covers bytes 0 to 115 and is stored in bytes 116 to 131; the last 16 of the 148 bytes
  // take no part in this check.
  ASSERT_TRUE(Blake2sMac(mac_key, ByteView(datagram).first(116), mac1));
  EXPECT_EQ(hex(mac1), hex(ByteView(datagram).subspan(116, 16)));

  // A 20-byte output and an empty key must both be refused, not answered with some other length or
  // with an unkeyed hash.
  std::array<uint8_t, 20> odd{};
  EXPECT_FALSE(Blake2sMac(key, {}, odd));
  EXPECT_FALSE(Blake2sMac({}, {}, mac32));
}

// Rebuilds HMAC by hand from the plain hash, H(outer || H(inner || data)), and so tells it apart
// from BLAKE2s's built-in keyed mode, which the test above covers.
TEST(Hash, HmacBlake2sFollowsTheHmacConstruction) {
  Bytes key(32, 0x0b);
  auto data = AsBytes("Hi There");
  // The pads are 64 bytes, the block size of BLAKE2s. HMAC fills a shorter key with zeros, so only
  // the first 32 bytes change, to 0x36 ^ 0x0b = 0x3d and 0x5c ^ 0x0b = 0x57, and the rest keep the
  // pad value.
  Bytes inner(64, 0x36), outer(64, 0x5c);
  for (size_t i = 0; i < key.size(); ++i) inner[i] ^= key[i], outer[i] ^= key[i];
  inner.insert(inner.end(), data.begin(), data.end());
  Blake2sDigest h = Blake2s256(inner);
  outer.insert(outer.end(), h.begin(), h.end());
  EXPECT_EQ(HmacBlake2s(key, data), Blake2s256(outer));
}

TEST(Ed25519, Rfc8032Vectors) {
  Ed25519Seed seed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto pub = Ed25519Public(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 derives its per-signature value from the seed and the message, not from a random
  // source, so the signature of the empty message can be compared byte for byte.
  auto sig = Ed25519Sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(
      hex(*sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(*pub, {}, *sig));

  // A fresh key has no published answer, so this part checks behaviour: a signature verifies under
  // its own key and message, and fails when the message, the key or a single bit of the signature
  // differs.
  auto other = Ed25519Generate();
  ASSERT_TRUE(other);
  auto msg = AsBytes("manifest");
  auto good = Ed25519Sign(*other, msg);
  auto other_pub = Ed25519Public(*other);
  ASSERT_TRUE(good && other_pub);
  EXPECT_TRUE(Ed25519Verify(*other_pub, msg, *good));
  EXPECT_FALSE(Ed25519Verify(*other_pub, AsBytes("manifesT"), *good));
  EXPECT_FALSE(Ed25519Verify(*pub, msg, *good));
  Ed25519Signature flipped = *good;
  // Byte 10 lies in the first of the signature's two 32-byte halves.
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(*other_pub, msg, flipped));
}

TEST(X25519, Rfc7748AgreementAndSmallOrderPeers) {
  // These private keys are not clamped: alice's first byte 0x77 has its low three bits set.
  // Matching the published results therefore requires the scalar to be clamped when it is used.
  X25519PrivateKey alice(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  X25519PrivateKey bob(unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  auto alice_pub = X25519Public(alice);
  auto bob_pub = X25519Public(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(alice, *bob_pub);
  auto ba = X25519(bob, *alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret from their own private key and the other's public key.
  EXPECT_EQ(hex(ba->view()), hex(ab->view()));

  EXPECT_FALSE(X25519(alice, X25519PublicKey{}));  // the point of order one gives the zero secret

  auto fresh = X25519Generate();
  ASSERT_TRUE(fresh);
  // A generated key is stored already clamped: the low three bits of byte 0 are clear, and in byte
  // 31 the top bit is clear and the next one set. A last byte of 0xff would become 0x7f, and 0x7f
  // & 0xC0 is 0x40.
  EXPECT_EQ(fresh->data()[0] & 7, 0);
  EXPECT_EQ(fresh->data()[31] & 0xC0, 0x40);
}

TEST(Aead, ChaCha20Poly1305Rfc8439) {
  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = unhex("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto aead = ChaCha20Poly1305::Create(key);
  ASSERT_TRUE(aead);
  auto sealed = aead->Seal(nonce, AsBytes(kSunscreen), aad);
  ASSERT_TRUE(sealed);
  // The last string piece is the 16-byte tag; the pieces before it are the ciphertext.
  EXPECT_EQ(
      hex(*sealed),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead->Open(nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), kSunscreen);

  // In place, as a packet buffer is used.
  Bytes packet(kSunscreen.begin(), kSunscreen.end());
  // Grown before any view is taken, since a reallocation would leave an earlier view dangling.
  packet.resize(kSunscreen.size() + kAeadTagSize);
  // Uses the same object and nonce again, so equal output also shows that a kept context carries
  // nothing over from one message to the next. Repeating a nonce is fine only because this is a
  // fixed vector; real traffic needs a new one for each message under a key.
  ASSERT_TRUE(aead->Seal(nonce, ByteView(packet).first(kSunscreen.size()), aad, packet));
  EXPECT_EQ(packet, *sealed);
  ASSERT_TRUE(aead->Open(nonce, packet, aad, std::span<uint8_t>(packet).first(kSunscreen.size())));
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + kSunscreen.size()), kSunscreen);

  // Flips one bit in the first ciphertext byte and then in the last tag byte (offset 129). Both
  // must give the same kAuthFailed.
  for (size_t at : {size_t{0}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 0x80;
    auto r = aead->Open(nonce, bad, aad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kAuthFailed));
  }
  // The bound data is part of what the tag covers, so leaving it out fails although the ciphertext
  // is intact. Next come an input one byte shorter than a tag and a key one byte short.
  EXPECT_FALSE(aead->Open(nonce, *sealed, {}));
  EXPECT_FALSE(aead->Open(nonce, Bytes(15), aad));
  EXPECT_FALSE(ChaCha20Poly1305::Create(Bytes(31)));
}

TEST(Aead, XChaCha20Poly1305Draft) {
  // draft-irtf-cfrg-xchacha, 2.2.1 and A.3.1.
  Bytes hkey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The subkey step is checked alone first, so an error in it shows here and not just as a wrong
  // ciphertext further down.
  EXPECT_EQ(hex(HChaCha20(hkey, unhex("000000090000004a0000000031415927")).view()),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto aead = XChaCha20Poly1305::Create(key);
  ASSERT_TRUE(aead);
  auto sealed = aead->Seal(nonce, AsBytes(kSunscreen), aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      hex(*sealed),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
      "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
      "15c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  auto opened = aead->Open(nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), kSunscreen);
  Bytes bad = *sealed;
  bad[3] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, bad, aad));
  // A 12-byte nonce, right for the plain cipher, must be refused here, where 24 bytes are
  // required.
  EXPECT_FALSE(aead->Seal(Bytes(12), {}, {}));
}

TEST(Bytes, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  // Equal as far as the shorter one goes, yet different, because the lengths must match too.
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two independent 32-byte draws coincide with probability 2^-256, so equality would mean that
  // the buffers were not filled with fresh random bytes.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crypto
