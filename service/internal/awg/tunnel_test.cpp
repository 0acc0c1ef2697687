// A games tunnel against a stand-in server on the same loop, over loopback UDP: the handshake shows in the counters,
// probes and bursts measure the server's DNS answers, a kick and a rebind keep it alive, and closing ends it.
#include "service/internal/awg/tunnel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/text/encoding.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

const char kObfuscation[] =
    "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=12\ns4=14\nh1=100-200\nh2=201-300\nh3=5\nh4=7-9\n";

// The server's resolver: answers a probe query by echoing it with the response flag, as `answer` decides.
struct Resolver final : stack::UdpSocket::Handler {
  std::unique_ptr<stack::UdpSocket> socket;
  std::function<int(uint16_t id)> answer = [](uint16_t) { return 1; };  // 0: silence, 1: answer, 2: no flag
  std::atomic<int> queries{0};

  void OnDatagram(const net::Endpoint& from, crypto::ByteView q) override {
    ++queries;
    if (q.size() < 12) return;
    int how = answer(static_cast<uint16_t>(q[0] << 8 | q[1]));
    if (how == 0) return;
    std::vector<uint8_t> reply(q.begin(), q.end());
    if (how == 1) reply[2] |= 0x80;
    (void)socket->SendTo(from, reply);
  }
  void OnClosed(const base::Error&) override {}
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Loop::Start(base::Clock::System());
    ASSERT_TRUE(started);
    loop = std::move(*started);
    auto c = GenerateKey(), s = GenerateKey();
    ASSERT_TRUE(c && s);
    clientKey = std::make_unique<Key>(std::move(*c));
    auto ok = loop->Call([&]() -> base::Status {
      auto w = Wire::Open(*loop, {*net::IpAddress::Parse("10.66.0.1"), 1280, physicalListener(false), {}});
      if (!w) return base::Fail(w.error());
      server = std::move(*w);
      auto set = server->device().Set("private_key=" + s->privateHex() + "\n" + kObfuscation +
                                      "public_key=" + text::Hex(clientKey->Public()) + "\nallowed_ip=10.66.0.2/32\n");
      if (!set) return set;
      auto sock = stack::UdpSocket::Open(server->iface(), 53, resolver);
      if (!sock) return base::Fail(sock.error());
      resolver.socket = std::move(*sock);
      return server->device().Up();
    });
    ASSERT_TRUE(ok) << ok.error().Message();

    entry.Address = *net::Prefix::Parse("10.66.0.2/32");
    entry.DNS = {*net::IpAddress::Parse("10.66.0.1")};
    entry.MTU = 1280;
    entry.Endpoint = {net::IpAddress::Loopback(net::Family::kV4), server->port()};
    entry.ServerPublicKey.bytes = s->Public();
    entry.S1 = 15, entry.S2 = 20, entry.S3 = 12, entry.S4 = 14;
    entry.H1 = {100, 200}, entry.H2 = {201, 300}, entry.H3 = {5, 5}, entry.H4 = {7, 9};
    entry.Jc = 3, entry.Jmin = 10, entry.Jmax = 50;
    entry.AllowedIPs = {*net::Prefix::Parse("0.0.0.0/0")};
  }
  void TearDown() override {
    t.reset();
    loop->Call([&] {
      resolver.socket.reset();
      server.reset();
    });
  }

  // Waits for the condition, reading it every few milliseconds; false when it never held.
  template <typename F>
  bool Eventually(F cond) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

  std::unique_ptr<Loop> loop;
  std::unique_ptr<Key> clientKey;
  std::unique_ptr<Wire> server;
  Resolver resolver;
  clientapi::AWGServer entry;
  std::unique_ptr<tunnel> t;
};

TEST_F(Tunnel, HandshakesOnStartAndMeasuresTheServer) {
  auto started = tunnel::Start(*loop, entry, *clientKey, physicalListener(false));
  ASSERT_TRUE(started) << started.error().Message();
  t = std::move(*started);
  tunnelStats st;
  ASSERT_TRUE(Eventually([&] {
    auto s = t->stats();
    if (s) st = *s;
    return s && st.Hs > 0;
  }));
  EXPECT_EQ(st.LastHandshake.time_since_epoch(), std::chrono::nanoseconds(st.Hs));
  EXPECT_GT(st.Tx, 0u);

  // An answer without the response flag is none: the next probe counts the first one lost.
  resolver.answer = [](uint16_t) { return 2; };
  t->probe();
  ASSERT_TRUE(Eventually([&] { return resolver.queries == 1; }));
  resolver.answer = [](uint16_t) { return 1; };
  t->probe();
  ASSERT_TRUE(Eventually([&] { return t->rttNow().n == 1; }));
  auto r = t->rttNow();
  EXPECT_GT(r.srtt, base::Duration::zero());
  EXPECT_NEAR(r.loss, (1.0 / 64) * (63.0 / 64), 1e-9);
  t->resetLoss();
  EXPECT_EQ(t->rttNow().loss, 0);

  // A burst of 8 with one query unanswered (it waits its second): 7 samples, and the probe's own state is untouched.
  resolver.answer = [](uint16_t id) { return id == burstID(5) ? 0 : 1; };
  auto burst = t->burstRTT(base::Context::Background(), 8, 1ms);
  EXPECT_EQ(burst.answers, 7);
  EXPECT_GT(burst.median, base::Duration::zero());
  EXPECT_EQ(t->rttNow().n, 1);

  // A kick sends a keep-alive at once; after a rebind the server still answers from the new socket.
  auto before = t->stats()->Tx;
  t->kick();
  ASSERT_TRUE(Eventually([&] { return t->stats()->Tx > before; }));
  ASSERT_TRUE(t->rebind());
  resolver.answer = [](uint16_t) { return 1; };
  t->probe();
  EXPECT_TRUE(Eventually([&] { return t->rttNow().n == 2; }));

  // Closed: probes and bursts do nothing, the counters cannot be read.
  t->close();
  int queries = resolver.queries;
  t->probe();
  EXPECT_EQ(t->burstRTT(base::Context::Background(), 2, 1ms).answers, 0);
  EXPECT_FALSE(t->stats());
  EXPECT_EQ(resolver.queries, queries);
}

TEST_F(Tunnel, ABrokenEntryGetsNoTunnel) {
  const auto good = entry;
  // Header protection wants S of at least 12; the entry's check names the rule and nothing is built.
  entry.HeaderProtectionKey.bytes.fill(7);
  entry.S2 = 11;
  auto started = tunnel::Start(*loop, entry, *clientKey, physicalListener(false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "awg: S2: с защитой заголовков нужно не меньше 12");

  // A socket that cannot be opened fails the start, with nothing left on the loop.
  entry = good;
  auto failing = tunnel::Start(*loop, entry, *clientKey,
                               [](uint16_t) -> base::Result<Listened> { return base::Fail("нет сокета"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "awg: запуск: нет сокета");
}

}  // namespace
}  // namespace awg
