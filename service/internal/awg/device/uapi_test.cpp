// The text configuration protocol: what it accepts, what it refuses, and what it reads back.
#include <gtest/gtest.h>

#include "service/internal/awg/device/device.hpp"

namespace awg::device {
namespace {

constexpr std::string_view kKey = "170d7a3d35af6287919352745554a6f750d325880fbd24d5fc1bdaf6fe574ae4";
constexpr std::string_view kPeer = "4c6da44a4066f07db664e14a26f1c2365644f008e75fa5b3da796c6ab614277c";
constexpr std::string_view kHeaderKey = "a8f2985e45e4f4cff257f6bd947f17358e934a4f1fdd0df81c814221437a620b";

class NullLink final : public Link {
 public:
  bool SendDatagram(const net::Endpoint&, ByteView) override {
    ++sent;
    return true;
  }
  void DeliverPacket(ByteView) override {}
  int sent = 0;
};

class Uapi : public testing::Test {
 protected:
  std::string deviceText(std::string_view extra = "") {
    return "private_key=" + std::string(kKey) + "\njc=3\njmin=10\njmax=50\ns1=15\ns2=16\ns3=17\ns4=18\n" +
           "h1=100-200\nh2=201-300\nh3=7\nh4=1000-4294967295\n" + std::string(extra);
  }
  std::string peerText(std::string_view extra = "") {
    return "replace_peers=true\npublic_key=" + std::string(kPeer) +
           "\nendpoint=192.0.2.9:51820\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
           "allowed_ip=10.1.2.3/8\nallowed_ip=0.0.0.0/0\n" +
           std::string(extra);
  }

  std::string state() { return dev.Get(kStateRoom).value(); }
  static constexpr size_t kStateRoom = 8192;

  base::ManualClock clock;
  SystemEntropy entropy;
  NullLink link;
  Device dev{clock, entropy, link};
};

TEST_F(Uapi, ReadsBackWhatWasSet) {
  ASSERT_TRUE(dev.Set(deviceText("header_protection_key=" + std::string(kHeaderKey) + "\n")));
  ASSERT_TRUE(dev.Set(peerText()));
  EXPECT_EQ(state(), "private_key=" + std::string(kKey) +
                         "\njc=3\njmin=10\njmax=50\ns1=15\ns2=16\ns3=17\ns4=18\nh1=100-200\nh2=201-300\nh3=7\n"
                         "h4=1000-4294967295\nheader_protection_key=" +
                         std::string(kHeaderKey) + "\npublic_key=" + std::string(kPeer) +
                         "\nendpoint=192.0.2.9:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                         "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.0.0.0/8\n"
                         "allowed_ip=0.0.0.0/0\n");
}

// The state is written into its buffer and never past it: a longer one is refused, not cut after the fact.
TEST_F(Uapi, StateLongerThanItsBufferIsRefused) {
  ASSERT_TRUE(dev.Set(deviceText()));
  std::string peer = peerText();
  for (int i = 0; i < 400; ++i)
    peer += "allowed_ip=10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24\n";
  ASSERT_TRUE(dev.Set(peer));
  auto full = dev.Get(1 << 16);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_GT(full->size(), kStateRoom);
  EXPECT_EQ(full->capacity(), size_t{1} << 16) << "the buffer grew, leaving a copy of the key";
  auto cut = dev.Get(kStateRoom);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::errc::kTooLarge)) << cut.error().Message();
}

TEST_F(Uapi, RefusesBadSettingsWholly) {
  ASSERT_TRUE(dev.Set(deviceText()));
  const std::string before = state();
  struct Case {
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"header_protection_key=" + std::string(kHeaderKey) + "\ns1=11\n", 22},  // masking needs 12 clear bytes
      {"h2=200-300\n", 22},                                                    // shares 200 with h1
      {"h3=0\n", 22},
      {"h3=50-40\n", 22},
      {"s2=65536\n", 22},
      {"jmin=60\n", 22},  // above jmax
      {"jc=-1\n", 22},
      {"private_key=abc\n", 22},
      {"no_such_key=1\n", 22},
      {"jc\n", 22},
      {"fwmark=5\n", 95},
      {"public_key=" + std::string(kPeer) + "\nallowed_ip=10.0.0.0/33\n", 22},
      {"public_key=" + std::string(kPeer) + "\nendpoint=192.0.2.9:0\n", 22},
      {"public_key=" + std::string(kPeer) + "\nprotocol_version=2\n", 95},
  };
  for (const auto& c : cases) {
    // A valid line first: it must not survive the refusal of a later one.
    auto s = dev.Set("jc=9\n" + c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(Device::ErrorCode(s.error()), c.code) << c.text;
    EXPECT_EQ(state(), before) << c.text;
  }
}

TEST_F(Uapi, UpdateOnlyAndRemove) {
  ASSERT_TRUE(dev.Set(deviceText()));
  // update_only for a peer we do not have changes nothing.
  ASSERT_TRUE(dev.Set("public_key=" + std::string(kPeer) + "\nupdate_only=true\nendpoint=192.0.2.9:1\n"));
  EXPECT_EQ(state().find("public_key="), std::string::npos);
  ASSERT_TRUE(dev.Set(peerText()));
  ASSERT_TRUE(dev.Set("public_key=" + std::string(kPeer) + "\nupdate_only=true\nendpoint=192.0.2.9:2\n"));
  EXPECT_NE(state().find("endpoint=192.0.2.9:2\n"), std::string::npos);
  // One peer only: a second key is refused rather than silently replacing the first.
  auto second = dev.Set("public_key=96dc2719aec6f9b0beec8c9df0963cd37362dd025535b8bcd2f74668e8ab0569\n");
  ASSERT_FALSE(second);
  EXPECT_EQ(Device::ErrorCode(second.error()), 95);
  ASSERT_TRUE(dev.Set("public_key=" + std::string(kPeer) + "\nremove=true\n"));
  EXPECT_EQ(state().find("public_key="), std::string::npos);
}

TEST_F(Uapi, BringUpInitiatesAndAKeyChangeForgetsTheHandshake) {
  ASSERT_TRUE(dev.Set(deviceText() + peerText()));
  ASSERT_TRUE(dev.Up());
  EXPECT_EQ(link.sent, 4);  // three junk datagrams and the initiation
  EXPECT_TRUE(dev.NextDeadline().has_value());
  // A new private key drops the handshake under way; with no pending work there is nothing to retry.
  ASSERT_TRUE(dev.Set("private_key=58dd36d31d4fd41e3eb8b80df63687b8acbc775a56a133136522b51081f69d77\n"));
  EXPECT_FALSE(dev.NextDeadline().has_value());
}

}  // namespace
}  // namespace awg::device
