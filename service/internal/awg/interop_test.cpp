// Our tunnel against the lab's games server, Debian's wireguard-go on the kernel's TCP/IP: the handshake, a stream
// that half-closes and a fragmented datagram, plain (the protocol both speak) and through a relay of ours that adds
// and removes the obfuscation, drops and reorders; a wrong header key never gets through the relay.
#include <gtest/gtest.h>
#include <atomic>

#include <filesystem>
#include <random>
#include <thread>

#include "base/text/encoding.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/awg/device/noise.hpp"
#include "service/internal/awg/device/obfuscation.hpp"
#include "service/internal/awg/relay_test.hpp"
#include "service/internal/awg/tunnel.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerPort = 51820;

class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labtest::InLab() || labtest::UnderWine()) GTEST_SKIP() << "the games server runs in the native lab";
    if (!GamesServe::Available()) GTEST_SKIP() << "no wireguard-go";
    auto c = GenerateKey(), s = GenerateKey();
    ASSERT_TRUE(c && s);
    clientKey = std::make_unique<Key>(*c);
    serverPublic = s->Public();
    auto started = GamesServe::Start(*s, c->Public(), kServerPort);
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
    auto l = Loop::Start(base::Clock::System());
    ASSERT_TRUE(l);
    loop = std::move(*l);

    entry.Address = *net::Prefix::Parse("10.66.0.2/32");
    entry.MTU = 1280;
    entry.Endpoint = {net::IpAddress::Loopback(net::Family::kV4), kServerPort};
    entry.ServerPublicKey.bytes = serverPublic;
    entry.H1 = {1, 1}, entry.H2 = {2, 2}, entry.H3 = {3, 3}, entry.H4 = {4, 4};  // the plain message types
    entry.AllowedIPs = {*net::Prefix::Parse("10.66.0.0/24")};
  }
  void TearDown() override {
    t.reset();
    server.reset();
  }

  void StartTunnel() {
    auto started = tunnel::Start(*loop, entry, *clientKey, physicalListener(false));
    ASSERT_TRUE(started) << started.error().Message();
    t = std::move(*started);
  }
  bool Handshook() {
    for (int i = 0; i < 4000; ++i) {
      auto st = t->stats();
      if (st && st->Hs > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A stream of this many bytes to the server's sink, and an 8 KB datagram to its echo.
  void CarryBoth(size_t streamBytes) {
    auto ctx = base::Context::Background().WithTimeout(120s);
    auto stream = t->DialTCP(ctx, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 5001});
    ASSERT_TRUE(stream) << stream.error().Message();
    std::string big(streamBytes, 'w');
    ASSERT_TRUE((*stream)->Write(ctx, big));
    ASSERT_TRUE((*stream)->CloseWrite());
    auto answer = base::ReadAll(ctx, **stream, 64);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, "got " + std::to_string(streamBytes));

    auto session = t->OpenUDP(ctx);
    ASSERT_TRUE(session);
    std::vector<uint8_t> payload(8192), back(16384);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    // Datagrams may be lost on a lossy path: the echo is asked again until one comes back.
    base::Result<UDPSession::Datagram> got = base::Fail("none");
    std::atomic<bool> read{false};
    std::thread reader([&] {
      got = (*session)->ReadFrom(back);
      read = true;
    });
    for (int i = 0; i < 200 && !read; ++i) {
      ASSERT_TRUE((*session)->WriteTo(payload, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}));
      std::this_thread::sleep_for(20ms);
    }
    (*session)->Close();
    reader.join();
    ASSERT_TRUE(got);
    back.resize(got->size);
    EXPECT_EQ(back, payload);
  }

  std::unique_ptr<Key> clientKey;
  AWGKey serverPublic{};
  std::unique_ptr<GamesServe> server;
  std::unique_ptr<Loop> loop;
  clientapi::AWGServer entry;
  std::unique_ptr<tunnel> t;
};

TEST_F(WireguardGo, PlainHandshakeStreamAndDatagram) {
  StartTunnel();
  EXPECT_TRUE(Handshook());
  CarryBoth(4 << 20);
}

TEST_F(WireguardGo, ThroughTheObfuscatingRelayUnderLossAndReordering) {
  entry.S1 = 15, entry.S2 = 20, entry.S3 = 12, entry.S4 = 14;
  entry.H1 = {100, 200}, entry.H2 = {201, 300}, entry.H3 = {5, 5}, entry.H4 = {7, 9};
  entry.Jc = 3, entry.Jmin = 10, entry.Jmax = 50;
  entry.HeaderProtectionKey.bytes.fill(0x5A);
  ObfuscatingRelay relay(ObfuscationOf(entry), clientKey->Public(), serverPublic, 0.02,
                         {net::IpAddress::Loopback(net::Family::kV4), 0},
                         {net::IpAddress::Loopback(net::Family::kV4), kServerPort});
  entry.Endpoint.port = relay.port();
  StartTunnel();
  EXPECT_TRUE(Handshook());
  CarryBoth(20 << 20);
  EXPECT_GE(relay.unreadable(), 3);  // the junk before the initiation
}

TEST_F(WireguardGo, AWrongHeaderKeyNeverConnects) {
  entry.S1 = 15, entry.S2 = 20, entry.S3 = 12, entry.S4 = 14;
  entry.H1 = {100, 200}, entry.H2 = {201, 300}, entry.H3 = {5, 5}, entry.H4 = {7, 9};
  entry.HeaderProtectionKey.bytes.fill(0x5A);
  auto relayed = ObfuscationOf(entry);
  entry.HeaderProtectionKey.bytes.fill(0xA5);
  ObfuscatingRelay relay(relayed, clientKey->Public(), serverPublic, 0, {net::IpAddress::Loopback(net::Family::kV4), 0},
                         {net::IpAddress::Loopback(net::Family::kV4), kServerPort});
  entry.Endpoint.port = relay.port();
  StartTunnel();
  // The first initiation reached the relay, which could not read it: the server never saw it.
  for (int i = 0; i < 4000 && relay.unreadable() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay.unreadable(), 1);
  auto st = t->stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Hs, 0);
}

}  // namespace
}  // namespace awg
