// Disguise on the wire: how the server reads our datagrams, and how we read its.
#include "service/internal/awg/device/obfuscation.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/text/encoding.hpp"

namespace awg::device {
namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Type ranges a billion wide, as the recorded wide set has them: a quarter of random transport prefixes would
// make a datagram of a handshake's length read as that handshake.
Obfuscation wide() {
  Obfuscation o;
  o.prefix = {24, 32, 44, 12};
  o.types = {TypeRange{5, 1000000000}, TypeRange{1000000001, 2000000000}, TypeRange{2000000001, 3000000000},
             TypeRange{3000000001, 4294967295}};
  o.headerKey = crypto::Secret<32>(*text::ParseHex("de97273153df4c7d84a35beb5f2180146facdb50e3714b8455a1ec0182869a6b"));
  return o;
}

// The server's reading: the first kind, in its order, whose exact length and type range match.
std::optional<Kind> serverReads(const Obfuscation& o, crypto::ByteView d) {
  for (Kind k : {Kind::kInitiation, Kind::kResponse, Kind::kCookieReply, Kind::kTransport}) {
    if (Matches(o, k, d, true)) return k;
  }
  return std::nullopt;
}

TEST(Obfuscation, TransportOfAHandshakeLengthIsRedrawnUntilTheServerReadsItRight) {
  const Obfuscation o = wide();
  SystemEntropy entropy;
  // With its 12-byte prefix, this transport datagram is exactly as long as a prefixed initiation.
  std::vector<uint8_t> msg(24 + 148 - 12, 0x33);
  for (int i = 0; i < 200; ++i) {
    put32(msg.data(), DrawType(o, Kind::kTransport, entropy));
    auto d = Wrap(o, Kind::kTransport, msg, entropy);
    ASSERT_EQ(serverReads(o, d), Kind::kTransport);
    EXPECT_EQ(Unwrap(o, Kind::kTransport, d), msg);
  }
}

TEST(Obfuscation, HandshakesToleranceOfTrailingBytesAndMaskedHeaders) {
  const Obfuscation o = wide();
  SystemEntropy entropy;
  std::vector<uint8_t> msg(92, 0x44);
  put32(msg.data(), DrawType(o, Kind::kResponse, entropy));
  auto d = Wrap(o, Kind::kResponse, msg, entropy);
  ASSERT_EQ(d.size(), 32u + 92);
  // The whole message is masked, the prefix is not.
  EXPECT_NE(std::vector<uint8_t>(d.begin() + 32, d.end()), msg);
  d.insert(d.end(), {1, 2, 3, 4, 5});
  EXPECT_FALSE(Matches(o, Kind::kResponse, d, true));
  ASSERT_TRUE(Matches(o, Kind::kResponse, d, false));
  EXPECT_EQ(Unwrap(o, Kind::kResponse, d), msg);
}

TEST(Obfuscation, JunkNeverEmptyAndWithinBounds) {
  Obfuscation o;
  o.junkCount = 50, o.junkMin = 0, o.junkMax = 3;
  SystemEntropy entropy;
  auto junk = MakeJunk(o, entropy);
  ASSERT_EQ(junk.size(), 50u);
  for (const auto& j : junk) {
    EXPECT_GE(j.size(), 1u);
    EXPECT_LE(j.size(), 2u);  // jmax itself is never drawn
  }
}

TEST(Obfuscation, TypesAreDrawnFromTheWholeRange) {
  Obfuscation o;
  o.types[0] = TypeRange{10, 12};
  SystemEntropy entropy;
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(DrawType(o, Kind::kInitiation, entropy));
  EXPECT_EQ(seen, (std::set<uint32_t>{10, 11, 12}));
}

}  // namespace
}  // namespace awg::device
