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
#include "service/internal/awg/tunnel.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerPort = 51820;

// The lab's script beside the sources, found from the test program in build/<preset>/bin.
std::string servePath() {
  auto self = *files::ModulePath();
  return (std::filesystem::path(self).parent_path() / "../../../lab/games/serve").lexically_normal().string();
}

// Between the client and wireguard-go: takes the client's disguised messages, makes them plain (type, prefix, mask,
// and mac1 written again over the plain type, which the relay can since mac1 is keyed by a public key), and disguises
// the server's answers the same way. Datagrams it cannot read (junk, or a wrong header key) go no further.
class ObfuscatingRelay {
 public:
  ObfuscatingRelay(device::Obfuscation o, const Key& client, const AWGKey& serverPublic, double loss)
      : o_(std::move(o)), loss_(loss) {
    auto keys = device::MakeStaticKeys(client.privateKey(), serverPublic, {});
    serverMac1_ = keys->peerMac1Key;
    clientMac1_ = keys->ownMac1Key;
    front_ = std::move(*net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}));
    back_ = std::move(*net::ConnectUdp({net::IpAddress::Loopback(net::Family::kV4), kServerPort}));
    // The relay's own sockets must not add loss of their own to the share it drops.
    (void)front_->SetBuffers(4 << 20);
    (void)back_->SetBuffers(4 << 20);
    up_ = std::thread([this] { up(); });
    down_ = std::thread([this] { down(); });
  }
  ~ObfuscatingRelay() {
    front_->Close();
    back_->Close();
    up_.join();
    down_.join();
  }
  uint16_t port() const { return front_->LocalEndpoint().port; }
  int unreadable() const { return unreadable_; }

 private:
  using Bytes = std::vector<uint8_t>;
  static constexpr base::Duration kHold = std::chrono::milliseconds(2);

  // Drops a share of the datagrams and lets every tenth one overtake the next. A held datagram that no other follows
  // within kHold goes on alone: the end of a burst is delayed, never lost.
  template <typename Send>
  void forward(Bytes d, std::optional<Bytes>& held, std::mt19937& rng, Send send) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss_) return;
    if (!held && rng() % 10 == 0) {
      held = std::move(d);
      return;
    }
    send(d);
    if (held) send(*held), held.reset();
  }

  void up() {
    std::mt19937 rng(7);
    std::optional<Bytes> held;
    Bytes buf(65536), msg;
    auto ctx = base::Context::Background();
    for (;;) {
      auto got =
          front_->ReceiveFrom(held ? ctx.WithTimeout(kHold) : ctx, {reinterpret_cast<char*>(buf.data()), buf.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed)) return;
        if (held) (void)back_->Send(ctx, {reinterpret_cast<const char*>(held->data()), held->size()}), held.reset();
        continue;
      }
      {
        std::lock_guard lock(mu_);
        client_ = got->from;
      }
      crypto::ByteView d(buf.data(), got->size);
      std::optional<device::Kind> kind;
      for (auto k :
           {device::Kind::kInitiation, device::Kind::kResponse, device::Kind::kCookieReply, device::Kind::kTransport}) {
        if (device::Matches(o_, k, d, true)) {
          kind = k;
          break;
        }
      }
      if (!kind) {
        ++unreadable_;
        continue;
      }
      device::Unwrap(o_, *kind, d, msg);
      plain(msg, *kind);
      if (*kind == device::Kind::kInitiation) device::WriteMacs(msg, device::kInitiationMac1, serverMac1_, nullptr);
      if (*kind == device::Kind::kResponse) device::WriteMacs(msg, device::kResponseMac1, serverMac1_, nullptr);
      forward(msg, held, rng, [&](const Bytes& m) {
        (void)back_->Send(ctx, {reinterpret_cast<const char*>(m.data()), m.size()});
      });
    }
  }

  void down() {
    std::mt19937 rng(11);
    std::optional<Bytes> held;
    device::SystemEntropy entropy;
    Bytes buf(65536), out;
    auto ctx = base::Context::Background();
    for (;;) {
      auto got = back_->Receive(held ? ctx.WithTimeout(kHold) : ctx, {reinterpret_cast<char*>(buf.data()), buf.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed)) return;
        std::optional<net::Endpoint> to = client();
        if (held && to) (void)front_->SendTo(ctx, *to, {reinterpret_cast<const char*>(held->data()), held->size()});
        held.reset();
        continue;
      }
      if (*got < 4 || buf[0] < 1 || buf[0] > 4) continue;
      auto kind = static_cast<device::Kind>(buf[0] - 1);
      Bytes msg(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      uint32_t type = device::DrawType(o_, kind, entropy);
      for (int i = 0; i < 4; ++i) msg[i] = static_cast<uint8_t>(type >> (8 * i));
      if (kind == device::Kind::kInitiation) device::WriteMacs(msg, device::kInitiationMac1, clientMac1_, nullptr);
      if (kind == device::Kind::kResponse) device::WriteMacs(msg, device::kResponseMac1, clientMac1_, nullptr);
      device::Wrap(o_, kind, msg, entropy, out);
      std::optional<net::Endpoint> to = client();
      if (!to) continue;
      forward(out, held, rng, [&](const Bytes& m) {
        (void)front_->SendTo(ctx, *to, {reinterpret_cast<const char*>(m.data()), m.size()});
      });
    }
  }

  std::optional<net::Endpoint> client() {
    std::lock_guard lock(mu_);
    return client_;
  }

  static void plain(Bytes& msg, device::Kind kind) {
    msg[0] = static_cast<uint8_t>(static_cast<int>(kind) + 1);
    msg[1] = msg[2] = msg[3] = 0;
  }

  device::Obfuscation o_;
  double loss_;
  device::PublicKey serverMac1_{}, clientMac1_{};
  std::unique_ptr<net::UdpSocket> front_, back_;
  std::mutex mu_;
  std::optional<net::Endpoint> client_;
  std::atomic<int> unreadable_{0};
  std::thread up_, down_;
};

class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labtest::InLab() || labtest::UnderWine()) GTEST_SKIP() << "the games server runs in the native lab";
    if (!std::filesystem::exists("/usr/bin/wireguard-go") || !std::filesystem::exists(servePath())) {
      GTEST_SKIP() << "no wireguard-go";
    }
    auto c = GenerateKey(), s = GenerateKey();
    ASSERT_TRUE(c && s);
    clientKey = std::make_unique<Key>(*c);
    serverPublic = s->Public();
    auto started = proc::Process::Start({.program = servePath(),
                                         .args = {s->privateHex(), text::Hex(c->Public()), std::to_string(kServerPort)},
                                         .in = proc::Stdio::kPipe,
                                         .out = proc::Stdio::kPipe});
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
    std::string said;
    char buf[256];
    auto ready = base::Context::Background().WithTimeout(20s);
    while (said.find("ready") == std::string::npos) {
      auto n = server->Stdout()->Read(ready, buf);
      ASSERT_TRUE(n) << "the games server did not start: " << said;
      said.append(buf, *n);
    }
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
    if (server) {
      server->Stdin()->Close();  // the server ends and takes its control socket with it
      auto code = server->Wait(base::Context::Background().WithTimeout(10s));
      EXPECT_TRUE(code) << code.error().Message();
    }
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
  std::optional<proc::Process> server;
  std::unique_ptr<Loop> loop;
  clientapi::AWGServer entry;
  std::unique_ptr<tunnel> t;
};

TEST_F(WireguardGo, PlainHandshakeStreamAndDatagram) {
  StartTunnel();
  EXPECT_TRUE(Handshook());
  CarryBoth(4 << 20);
}

// The obfuscation of an entry with header protection, as the relay undoes it.
device::Obfuscation obfuscationOf(const clientapi::AWGServer& e) {
  device::Obfuscation o;
  o.prefix = {static_cast<uint32_t>(e.S1), static_cast<uint32_t>(e.S2), static_cast<uint32_t>(e.S3),
              static_cast<uint32_t>(e.S4)};
  o.types = {device::TypeRange{e.H1.Min, e.H1.Max}, device::TypeRange{e.H2.Min, e.H2.Max},
             device::TypeRange{e.H3.Min, e.H3.Max}, device::TypeRange{e.H4.Min, e.H4.Max}};
  o.headerKey = crypto::Secret<32>(e.HeaderProtectionKey.bytes);
  return o;
}

TEST_F(WireguardGo, ThroughTheObfuscatingRelayUnderLossAndReordering) {
  entry.S1 = 15, entry.S2 = 20, entry.S3 = 12, entry.S4 = 14;
  entry.H1 = {100, 200}, entry.H2 = {201, 300}, entry.H3 = {5, 5}, entry.H4 = {7, 9};
  entry.Jc = 3, entry.Jmin = 10, entry.Jmax = 50;
  entry.HeaderProtectionKey.bytes.fill(0x5A);
  ObfuscatingRelay relay(obfuscationOf(entry), *clientKey, serverPublic, 0.02);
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
  auto relayed = obfuscationOf(entry);
  entry.HeaderProtectionKey.bytes.fill(0xA5);
  ObfuscatingRelay relay(relayed, *clientKey, serverPublic, 0);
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
