// The handshake's intermediate values against a recorded first initiation, and both roles against each other.
#include "service/internal/awg/device/noise.hpp"

#include <gtest/gtest.h>

#include "base/text/encoding.hpp"

namespace awg::device {
namespace {

// Pins the Noise handshake down in two ways: against the chain, hash and bytes of a recorded
// initiation, and by letting a client and a server key set answer each other. Fixed private keys,
// ephemeral and timestamp make the recorded bytes reproducible. The state from WriteInitiation is
// kept for ReadResponse, and the state from ReadInitiation feeds WriteResponse. The last test
// covers the MACs and the timestamp format alone.
std::vector<uint8_t> unhex(std::string_view s) { return *text::ParseHex(s); }
PublicKey pub(std::string_view s) {
  PublicKey k;
  auto b = unhex(s);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
crypto::X25519PrivateKey priv(std::string_view s) { return crypto::X25519PrivateKey(unhex(s)); }

// The recorded set without obfuscation: its first initiation and the keys of the answered session.
constexpr std::string_view kClientPrivate = "58dd36d31d4fd41e3eb8b80df63687b8acbc775a56a133136522b51081f69d77";
constexpr std::string_view kServerPrivate = "75ee39f4dad263d4f5e34e56a5d3692a1c311d01444297593af3793a5b52d6c3";
constexpr std::string_view kServerPublic = "91e3c5be6aeec5d3630c36b2e2b8137d15f6ac37652f758aecb4ecf1e779ea5c";
constexpr std::string_view kEphemeral = "5346242ea3b8366d4c28691a344fd392949b4629f4726c010ebe2506259c5b74";

TEST(Noise, InitiationMatchesRecordedChainAndHash) {
  auto keys = MakeStaticKeys(priv(kClientPrivate), pub(kServerPublic), {});
  ASSERT_TRUE(keys);
  Timestamp ts;
  auto tsb = unhex("400000006b2ffd7f07000000");
  std::copy(tsb.begin(), tsb.end(), ts.begin());
  // The type field is filled in before the MACs are written, since they cover it; the recorded
  // message begins 01000000.
  std::array<uint8_t, kInitiationSize> msg{1};
  // The sender index goes out little-endian: 3476132864 is 0xcf319400, seen as 009431cf after the
  // type in the expected bytes.
  auto st = WriteInitiation(*keys, priv(kEphemeral), 3476132864u, ts, msg);
  ASSERT_TRUE(st);
  EXPECT_EQ(text::Hex(st->chain.view()), "e4ab3f0d7cfbbcdf7565e08ca3baa8e342f52682b798aed20a250f4edd568da8");
  EXPECT_EQ(text::Hex(st->hash.view()), "71f0baa83f3518e0f8ce61b3ad43aa60f215a79b0a89c446b41ee69032971bd7");
  // With no cookie given, the second MAC stays zero, hence the sixteen zero bytes that end the
  // recorded message.
  WriteMacs(msg, kInitiationMac1, keys->peerMac1Key, nullptr);
  EXPECT_EQ(text::Hex(msg),
            "01000000009431cfc0a693c72cbf51da326e80a74fa1ed931a965499ac548349f3db5c665077af2cf809cad77fde27a6479baea"
            "c446c94e5a67221e8773b14361c4571afdcebb1a86b7e3dac0a70e3ed4fed5a573738940fd882bc5084fba36c9d61f5cde674bb"
            "466a6492fb99dd81918e87aa8993b0d87ec81eb814043e9ece7aae7d2900000000000000000000000000000000");
}

TEST(Noise, BothRolesAgreeAndRefuseTampering) {
  auto clientPriv = priv(kClientPrivate);
  auto serverPriv = priv(kServerPrivate);
  auto clientPub = *crypto::X25519Public(clientPriv);
  auto client = MakeStaticKeys(clientPriv, pub(kServerPublic), {});
  auto server = MakeStaticKeys(serverPriv, clientPub, {});
  ASSERT_TRUE(client && server);

  std::array<uint8_t, kInitiationSize> init{};
  auto ist = WriteInitiation(*client, priv(kEphemeral), 7, MakeTimestamp(base::WallTime{}), init);
  ASSERT_TRUE(ist);
  auto in = ReadInitiation(*server, init);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->state.remoteIndex, 7u);

  std::array<uint8_t, kResponseSize> resp{};
  auto serverKeys = WriteResponse(*server, in->state, priv(kServerPrivate), 9, resp);
  ASSERT_TRUE(serverKeys);
  auto clientKeys = ReadResponse(*client, *ist, resp);
  ASSERT_TRUE(clientKeys);
  // The directions cross over: what one side sends with, the other must receive with.
  EXPECT_EQ(text::Hex(clientKeys->send.view()), text::Hex(serverKeys->recv.view()));
  EXPECT_EQ(text::Hex(clientKeys->recv.view()), text::Hex(serverKeys->send.view()));

  // One flipped bit in any sealed field, or a stranger's static key, is refused.
  for (size_t at : {8u, 40u, 100u}) {
    // Each round starts from a fresh copy, so exactly one bit differs. Byte 8 begins the ephemeral
    // key, 40 the sealed static key, and 100 lies in the sealed timestamp.
    auto bad = init;
    bad[at] ^= 1;
    EXPECT_FALSE(ReadInitiation(*server, bad)) << at;
  }
  // This key set holds the server's private key but expects another peer, so the refusal comes
  // from the sender's identity, not from a failed decryption.
  auto stranger = MakeStaticKeys(serverPriv, pub(kServerPublic), {});
  EXPECT_FALSE(ReadInitiation(*stranger, init));
  auto badResp = resp;
  // Byte 50 lies in the authentication tag that follows the response's ephemeral key.
  badResp[50] ^= 1;
  EXPECT_FALSE(ReadResponse(*client, *ist, badResp));
  // A different preshared key on one side breaks the response, not the initiation.
  std::array<uint8_t, 32> psk{1};
  auto clientPsk = MakeStaticKeys(clientPriv, pub(kServerPublic), psk);
  EXPECT_FALSE(ReadResponse(*clientPsk, *ist, resp));
}

TEST(Noise, MacsAndTimestamp) {
  auto keys = MakeStaticKeys(priv(kClientPrivate), pub(kServerPublic), {});
  std::array<uint8_t, kInitiationSize> msg{};
  msg[5] = 42;
  WriteMacs(msg, kInitiationMac1, keys->peerMac1Key, nullptr);
  EXPECT_TRUE(CheckMac1(msg, kInitiationMac1, keys->peerMac1Key));
  // The first MAC is keyed by the recipient's public key, so the sender's own key must not verify
  // it.
  EXPECT_FALSE(CheckMac1(msg, kInitiationMac1, keys->ownMac1Key));
  msg[5] = 43;
  EXPECT_FALSE(CheckMac1(msg, kInitiationMac1, keys->peerMac1Key));

  // 1.5 s after the epoch: TAI64 label plus 1, and the nanoseconds with their low 24 bits cleared.
  auto ts = MakeTimestamp(base::WallTime(std::chrono::milliseconds(1500)));
  // Half a second is 500000000 ns, or 0x1dcd6500, which becomes 0x1d000000 once the low 24 bits
  // are cleared.
  EXPECT_EQ(text::Hex(ts), "400000000000000b1d000000");
}

}  // namespace
}  // namespace awg::device
