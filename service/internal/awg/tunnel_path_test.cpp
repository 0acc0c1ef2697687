// The tunnel's data path in one process: the stack's interface on an AmneziaWG device, through a lossy wire, to a
// second device and interface standing in for the server. A stream and a large datagram cross it intact.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "base/text/encoding.hpp"
#include "lwip/tcp.h"
#include "service/internal/awg/device/device.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/awg/stack/stack.hpp"

namespace awg {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Both ends are configured with this same text. It ends in a newline, so the public_key line
// appended after it starts on its own line.
const char kObfuscation[] =
    "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=12\ns4=14\nh1=100-200\nh2=201-300\nh3=5\nh4=7-9\n";

// One end: an interface of the stack whose packets the device seals, and whose datagrams go into the shared air.
// Both directions are queued, so no device or stack call runs inside another.
struct End final : stack::PacketSink, device::Link {
  struct Air {
    std::deque<std::pair<End*, Bytes>> datagrams;
    // The fixed seed repeats the same sequence of draws on every run.
    std::mt19937 rng{5};
    double loss = 0;
  };

  End(base::Clock& clock, Air& air, const net::Endpoint& at) : air(air), at(at), dev(clock, entropy, *this) {}

  void SendPacket(crypto::ByteView p) override { outbound.emplace_back(p.begin(), p.end()); }
  bool SendDatagram(const net::Endpoint&, crypto::ByteView d) override {
    // The draw lies in [0, 1), so a loss of 0 keeps every datagram and 0.02 discards about one in
    // fifty.
    if (std::uniform_real_distribution<double>(0, 1)(air.rng) >= air.loss) {
      air.datagrams.emplace_back(peer, Bytes(d.begin(), d.end()));
    }
    // A lost datagram still counts as sent, so only the protocols above can notice the gap.
    return true;
  }
  void DeliverPacket(crypto::ByteView p) override { inbound.emplace_back(p.begin(), p.end()); }

  // Moves this end's queued packets on; true when there were any.
  bool Flush() {
    bool any = !outbound.empty() || !inbound.empty();
    // The queue is emptied before the loop because these calls can queue more packets; those wait
    // for the next round, and the vector being walked never grows.
    auto out = std::move(outbound);
    outbound.clear();
    for (auto& p : out) dev.SendPacket(p);
    auto in = std::move(inbound);
    inbound.clear();
    for (auto& p : in) iface->Input(p);
    return any;
  }

  Air& air;
  net::Endpoint at;
  // Set before any traffic, since SendDatagram queues this pointer as the receiver.
  End* peer = nullptr;
  // Declared before the device, whose constructor is given it.
  device::SystemEntropy entropy;
  device::Device dev;
  std::unique_ptr<stack::Interface> iface;
  std::vector<Bytes> outbound, inbound;
};

class TunnelPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clientKey = GenerateKey(), serverKey = GenerateKey();
    ASSERT_TRUE(clientKey && serverKey);
    client.peer = &server;
    server.peer = &client;
    ASSERT_TRUE(client.dev.Set("private_key=" + clientKey->privateHex() + "\n" + kObfuscation +
                               "public_key=" + text::Hex(serverKey->Public()) + "\nendpoint=" + server.at.ToString() +
                               "\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(server.dev.Set("private_key=" + serverKey->privateHex() + "\n" + kObfuscation +
                               "public_key=" + text::Hex(clientKey->Public()) + "\nallowed_ip=10.66.0.2/32\n"));
    client.iface = std::move(*net.AddInterface(*net::IpAddress::Parse("10.66.0.2"), 1280, client));
    server.iface = std::move(*net.AddInterface(*net::IpAddress::Parse("10.66.0.1"), 1280, server));
    ASSERT_TRUE(server.dev.Up());
    ASSERT_TRUE(client.dev.Up());
  }
  // The queues are declared after the interface and would be destroyed before it; removing it here
  // keeps them alive for anything it still sends.
  void TearDown() override {
    client.iface.reset();
    server.iface.reset();
  }

  // Runs both ends on the test's thread until the condition holds. Simulated time moves only in a
  // round that carried nothing, so a 1 s timer takes 200 idle rounds, and busy rounds cost no
  // time.
  template <typename Done>
  bool Pump(Done done) {
    for (int round = 0; round < 400000; ++round) {
      if (done()) return true;
      const bool sentByClient = client.Flush();  // both sides flush, whatever the first did
      const bool sentByServer = server.Flush();
      bool any = sentByClient || sentByServer;
      // Receiving can put replies into the air, so the batch is taken out first and the replies
      // cross in the next round.
      auto datagrams = std::move(air.datagrams);
      air.datagrams.clear();
      for (auto& [to, d] : datagrams) to->dev.Receive(d, to == &server ? client.at : server.at);
      any |= !datagrams.empty();
      if (!any) {
        clock.Advance(5ms);
        client.dev.Tick();
        server.dev.Tick();
      }
      net.Tick();
    }
    // The last round may have met the condition.
    return done();
  }

  base::ManualClock clock;
  stack::Stack net{clock};
  End::Air air;
  End client{clock, air, *net::Endpoint::Parse("192.0.2.10:40000")};
  End server{clock, air, *net::Endpoint::Parse("192.0.2.1:51820")};
};

struct Collect final : stack::UdpSocket::Handler {
  std::vector<Bytes> got;
  void OnDatagram(const net::Endpoint&, crypto::ByteView p) override { got.emplace_back(p.begin(), p.end()); }
  void OnClosed(const base::Error&) override {}
};

TEST_F(TunnelPath, ALargeDatagramCrossesInFragments) {
  Collect at;
  Collect from;
  auto sink = stack::UdpSocket::Open(*server.iface, 9000, at);
  auto source = stack::UdpSocket::Open(*client.iface, 0, from);
  ASSERT_TRUE(sink && source);
  // At an MTU of 1280 a fragment carries at most 1256 bytes after the IP header, so these 16384
  // bytes and the UDP header need 14 fragments.
  Bytes payload(16384);
  // Mixing in the high byte makes each 256-byte block different (byte 0 is 0, byte 256 is 1), so
  // misplaced fragments show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 8));
  ASSERT_TRUE((*source)->SendTo(*net::Endpoint::Parse("10.66.0.1:9000"), payload));
  ASSERT_TRUE(Pump([&] { return !at.got.empty(); }));
  EXPECT_EQ(at.got[0], payload);
}

// The far end of the stream: it takes what arrives and counts it, checking the pattern as it goes.
struct Sink {
  size_t received = 0;
  bool intact = true, ended = false;
};

TEST_F(TunnelPath, AStreamArrivesIntactUnderLoss) {
  air.loss = 0.02;
  // Static because lwIP takes plain function pointers, so the callbacks cannot capture; it is
  // cleared for a repeated run.
  static Sink sink;
  sink = {};
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  tcp_bind_netif(pcb, netif_get_by_index(server.iface->index()));
  ip_addr_t any = IPADDR4_INIT(0);
  ASSERT_EQ(tcp_bind(pcb, &any, 5001), ERR_OK);
  // lwIP replaces the pcb with a smaller listening one, so only the returned pointer may be used
  // from here on.
  tcp_pcb* listener = tcp_listen(pcb);
  tcp_accept(listener, [](void*, tcp_pcb* c, err_t) -> err_t {
    tcp_recv(c, [](void*, tcp_pcb* c, pbuf* p, err_t) -> err_t {
      // A null pbuf is lwIP's sign that the sender has finished its side.
      if (p == nullptr) {
        sink.ended = true;
        tcp_close(c);
        return ERR_OK;
      }
      for (pbuf* q = p; q != nullptr; q = q->next) {
        auto* data = static_cast<const uint8_t*>(q->payload);
        // The pattern follows the stream offset: with 1000 bytes received, the next must be 1000 %
        // 251 = 247.
        for (size_t i = 0; i < q->len; ++i) sink.intact &= data[i] == static_cast<uint8_t>((sink.received + i) % 251);
        sink.received += q->len;
      }
      // Reopens the receive window; without it the sender would stall once the window filled.
      tcp_recved(c, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    });
    return ERR_OK;
  });

  struct Writer final : stack::TcpConnection::Handler {
    stack::TcpConnection* conn = nullptr;
    size_t total = 4 * 1024 * 1024, sent = 0;
    std::optional<base::Error> closed;
    Bytes chunk = Bytes(65536);
    void push() {
      while (sent < total) {
        // Refilled from the current offset each time, because a write may take only part of the
        // chunk.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
        auto n = conn->Write(crypto::ByteView(chunk).first(std::min(chunk.size(), total - sent)));
        ASSERT_TRUE(n);
        // No room now: OnWritable resumes from the same offset.
        if (*n == 0) return;
        sent += *n;
      }
      ASSERT_TRUE(conn->ShutdownWrite());
      // One past the total marks the end as sent, so a later OnWritable does not shut down again.
      sent = total + 1;
    }
    void OnConnected() override { push(); }
    void OnData(crypto::ByteView) override {}
    void OnEnd() override {}
    void OnWritable() override {
      if (sent <= total) push();
    }
    void OnClosed(const base::Error& why) override { closed = why; }
  } writer;
  auto conn = stack::TcpConnection::Connect(*client.iface, *net::Endpoint::Parse("10.66.0.1:5001"), writer);
  ASSERT_TRUE(conn);
  writer.conn = conn->get();

  // A closed connection also ends the wait, so a failure shows at once instead of after every
  // round.
  ASSERT_TRUE(Pump([&] { return sink.ended || writer.closed; }));
  EXPECT_FALSE(writer.closed);
  EXPECT_EQ(sink.received, writer.total);
  EXPECT_TRUE(sink.intact);
  conn->reset();
  tcp_close(listener);
}

}  // namespace
}  // namespace awg
