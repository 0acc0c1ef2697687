// The tunnels' stack over wires joined inside one process: tunnels with equal addresses, fragments, loss and
// reordering, half-close, resets and ICMP errors, and interfaces that go away under their sockets.
#include "service/internal/awg/stack/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "lwip/tcp.h"

namespace awg::stack {
namespace {

using Bytes = std::vector<uint8_t>;

net::IpAddress Ip(const char* text) { return *net::IpAddress::Parse(text); }

// A pair of interfaces joined back to back, each packet queued so that no handler runs inside another's send.
// Loss and reordering follow a fixed seed.
class Wire {
 public:
  struct Side final : PacketSink {
    Wire* wire;
    int to;
    void SendPacket(ByteView packet) override { wire->carry(to, packet); }
  };

  Wire(Stack& stack, const char* a, const char* b, int mtu) {
    sides_[0].wire = sides_[1].wire = this;
    sides_[0].to = 1;
    sides_[1].to = 0;
    ends_[0] = std::move(*stack.AddInterface(Ip(a), mtu, sides_[0]));
    ends_[1] = std::move(*stack.AddInterface(Ip(b), mtu, sides_[1]));
  }

  ~Wire() {
    for (auto& end : ends_) end.reset();  // their resets still find the queue
  }

  Interface& a() { return *ends_[0]; }
  Interface& b() { return *ends_[1]; }
  void CloseA() { ends_[0].reset(); }
  void Impair(double loss, double reorder) {
    loss_ = loss;
    reorder_ = reorder;
  }
  size_t carried = 0;

  // Delivers what is queued; true when anything was.
  bool Deliver() {
    bool any = false;
    while (!queue_.empty()) {
      auto [to, packet] = std::move(queue_.front());
      queue_.pop_front();
      if (ends_[to]) ends_[to]->Input(packet);
      any = true;
    }
    return any;
  }

 private:
  void carry(int to, ByteView packet) {
    ++carried;
    if (chance_(rng_) < loss_) return;
    if (!queue_.empty() && chance_(rng_) < reorder_) {
      queue_.emplace(queue_.end() - 1, to, Bytes(packet.begin(), packet.end()));
    } else {
      queue_.emplace_back(to, Bytes(packet.begin(), packet.end()));
    }
  }

  Side sides_[2];
  std::unique_ptr<Interface> ends_[2];
  std::deque<std::pair<int, Bytes>> queue_;
  std::mt19937 rng_{9};
  std::uniform_real_distribution<double> chance_{0, 1};
  double loss_ = 0, reorder_ = 0;
};

class StackTest : public ::testing::Test {
 protected:
  // Runs the wires and the stack's timers until `done`, moving time on only while nothing is in flight.
  template <typename Done>
  bool Pump(std::initializer_list<Wire*> wires, Done done) {
    for (int round = 0; round < 200000; ++round) {
      if (done()) return true;
      bool any = false;
      for (Wire* w : wires) any |= w->Deliver();
      if (!any) clock.Advance(std::chrono::milliseconds(5));
      stack.Tick();
    }
    return done();
  }

  base::ManualClock clock;
  Stack stack{clock};
};

// Collects datagrams; echoes them when asked to.
struct UdpPeer final : UdpSocket::Handler {
  UdpSocket* socket = nullptr;
  bool echo = false;
  std::vector<std::pair<net::Endpoint, Bytes>> got;
  std::optional<base::Error> closed;
  void OnDatagram(const net::Endpoint& from, ByteView payload) override {
    got.emplace_back(from, Bytes(payload.begin(), payload.end()));
    if (echo) {
      ASSERT_TRUE(socket->SendTo(from, payload));
    }
  }
  void OnClosed(const base::Error& why) override { closed = why; }
};

// A TCP client that keeps what it reads and writes a given stream as the window allows, then closes its side.
struct TcpClient final : TcpConnection::Handler {
  TcpConnection* conn = nullptr;
  Bytes out, in;
  size_t sent = 0;
  bool connected = false, ended = false, shutdown = false;
  std::optional<base::Error> closed;

  void push() {
    while (sent < out.size()) {
      auto n = conn->Write(ByteView(out).subspan(sent));
      ASSERT_TRUE(n);
      if (*n == 0) return;
      sent += *n;
    }
    if (!shutdown) {
      shutdown = true;
      ASSERT_TRUE(conn->ShutdownWrite());
    }
  }
  void OnConnected() override {
    connected = true;
    push();
  }
  void OnData(ByteView data) override {
    in.insert(in.end(), data.begin(), data.end());
    conn->Consumed(data.size());
  }
  void OnEnd() override { ended = true; }
  void OnWritable() override { push(); }
  void OnClosed(const base::Error& why) override { closed = why; }
};

// The far end of a TCP test: an lwIP listener on one interface that echoes what it gets and closes its side once the
// client has closed its own and the echo has left.
class EchoServer {
 public:
  EchoServer(Interface& iface, uint16_t port) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, netif_get_by_index(iface.index()));
    ip_addr_t any = IPADDR4_INIT(0);
    EXPECT_EQ(tcp_bind(pcb, &any, port), ERR_OK);
    listener_ = tcp_listen(pcb);
    tcp_arg(listener_, this);
    tcp_accept(listener_, [](void* arg, tcp_pcb* c, err_t) -> err_t {
      auto* self = static_cast<EchoServer*>(arg);
      auto& conn = self->conns_.emplace_back(std::make_unique<Conn>());
      conn->pcb = c;
      tcp_arg(c, conn.get());
      tcp_recv(c, &EchoServer::received);
      tcp_sent(c, [](void* arg, tcp_pcb*, u16_t) -> err_t {
        static_cast<Conn*>(arg)->flush();
        return ERR_OK;
      });
      tcp_err(c, [](void* arg, err_t) { static_cast<Conn*>(arg)->pcb = nullptr; });
      tcp_poll(
          c,
          [](void* arg, tcp_pcb*) -> err_t {
            static_cast<Conn*>(arg)->flush();  // an echo refused for memory
            return ERR_OK;
          },
          2);
      return ERR_OK;
    });
  }
  ~EchoServer() {
    for (auto& c : conns_) {
      if (c->pcb != nullptr)
        tcp_arg(c->pcb, nullptr), tcp_recv(c->pcb, nullptr), tcp_sent(c->pcb, nullptr), tcp_err(c->pcb, nullptr),
            tcp_abort(c->pcb);
    }
    tcp_close(listener_);
  }

 private:
  struct Conn {
    tcp_pcb* pcb = nullptr;
    Bytes pending;
    bool ended = false;
    void flush() {
      if (pcb == nullptr) return;
      size_t n = std::min<size_t>({pending.size(), tcp_sndbuf(pcb), 16384});
      if (n > 0 && tcp_write(pcb, pending.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) == ERR_OK) {
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
        tcp_output(pcb);
      }
      if (ended && pending.empty()) {
        tcp_arg(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_poll(pcb, nullptr, 0);
        tcp_err(pcb, nullptr);
        tcp_close(pcb);
        pcb = nullptr;
      }
    }
  };
  static err_t received(void* arg, tcp_pcb* c, pbuf* p, err_t) {
    auto* conn = static_cast<Conn*>(arg);
    if (p == nullptr) {
      conn->ended = true;
    } else {
      for (pbuf* q = p; q != nullptr; q = q->next) {
        auto* data = static_cast<const uint8_t*>(q->payload);
        conn->pending.insert(conn->pending.end(), data, data + q->len);
      }
      tcp_recved(c, p->tot_len);
      pbuf_free(p);
    }
    conn->flush();
    return ERR_OK;
  }
  tcp_pcb* listener_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// A client socket on the wire's first end and an echo on port 7 of its second.
struct UdpEcho {
  UdpPeer client, server;
  std::unique_ptr<UdpSocket> c, s;

  explicit UdpEcho(Wire& wire) {
    c = std::move(*UdpSocket::Open(wire.a(), 0, client));
    s = std::move(*UdpSocket::Open(wire.b(), 7, server));
    server.socket = s.get();
    server.echo = true;
  }
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return b;
}

TEST_F(StackTest, DatagramsReachSixteenKilobytesInFragmentsAtTheSmallestMtu) {
  Wire wire(stack, "10.8.0.2", "10.8.0.1", 576);
  UdpEcho echo(wire);
  auto& [client, server, c, s] = echo;

  for (size_t size : {1u, 548u, 549u, 8192u, 16384u}) {
    client.got.clear();
    Bytes payload = Pattern(size);
    size_t before = wire.carried;
    ASSERT_TRUE(c->SendTo({Ip("10.8.0.1"), 7}, payload));
    ASSERT_TRUE(Pump({&wire}, [&got = client.got] { return !got.empty(); })) << size;
    EXPECT_EQ(client.got[0].second, payload) << size;
    EXPECT_EQ(client.got[0].first, (net::Endpoint{Ip("10.8.0.1"), 7}));
    if (size == 16384) {
      EXPECT_GE(wire.carried - before, 2 * 30u);  // fragments both ways
    }
  }
}

TEST_F(StackTest, TunnelsWithEqualAddressesStayApart) {
  Wire one(stack, "10.9.0.2", "10.9.0.1", 1420);
  Wire two(stack, "10.9.0.2", "10.9.0.1", 576);
  UdpPeer c1, c2, s1, s2;
  // Ports are unique in the stack; addresses are not. A datagram for port 7 that strayed into the first tunnel
  // would reach s1.
  auto a1 = UdpSocket::Open(one.a(), 0, c1);
  auto a2 = UdpSocket::Open(two.a(), 0, c2);
  auto b1 = UdpSocket::Open(one.b(), 7, s1);
  auto b2 = UdpSocket::Open(two.b(), 8, s2);
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  s1.socket = b1->get();
  s2.socket = b2->get();
  s1.echo = s2.echo = true;

  ASSERT_TRUE((*a2)->SendTo({Ip("10.9.0.1"), 7}, Pattern(3000)));
  ASSERT_TRUE((*a2)->SendTo({Ip("10.9.0.1"), 8}, Pattern(3000)));
  ASSERT_TRUE(Pump({&one, &two}, [&] { return !c2.got.empty(); }));
  EXPECT_TRUE(s1.got.empty());
  EXPECT_TRUE(c1.got.empty());
  EXPECT_EQ(s2.got.size(), 1u);

  // A reset answers by the interface the refused segment came in on, so the second tunnel's dial is refused
  // rather than left to time out.
  TcpClient refused;
  auto conn = TcpConnection::Connect(two.a(), {Ip("10.9.0.1"), 81}, refused);
  ASSERT_TRUE(conn);
  refused.conn = conn->get();
  ASSERT_TRUE(Pump({&one, &two}, [&] { return refused.closed.has_value(); }));
  EXPECT_TRUE(refused.closed->Is(base::errc::kReset)) << refused.closed->Message();
  EXPECT_FALSE(refused.connected);
}

TEST_F(StackTest, AnIcmpErrorDoesNotEndReading) {
  Wire wire(stack, "10.8.0.2", "10.8.0.1", 1420);
  UdpEcho echo(wire);
  auto& [client, server, c, s] = echo;

  size_t before = wire.carried;
  ASSERT_TRUE(c->SendTo({Ip("10.8.0.1"), 9}, Pattern(10)));  // nobody there: port unreachable comes back
  ASSERT_TRUE(Pump({&wire}, [&] { return wire.carried >= before + 2; }));
  ASSERT_TRUE(c->SendTo({Ip("10.8.0.1"), 7}, Pattern(10)));
  ASSERT_TRUE(Pump({&wire}, [&got = client.got] { return !got.empty(); }));
  EXPECT_FALSE(client.closed);
}

TEST_F(StackTest, StreamArrivesIntactUnderLossAndReorderingAndHalfCloses) {
  Wire wire(stack, "10.8.0.2", "10.8.0.1", 1280);
  wire.Impair(0.02, 0.02);
  EchoServer server(wire.b(), 80);
  TcpClient client;
  client.out = Pattern(2 * 1024 * 1024);
  auto conn = TcpConnection::Connect(wire.a(), {Ip("10.8.0.1"), 80}, client);
  ASSERT_TRUE(conn);
  client.conn = conn->get();

  ASSERT_TRUE(Pump({&wire}, [&] { return client.ended || client.closed; }));
  EXPECT_FALSE(client.closed) << client.closed->Message();
  EXPECT_EQ(client.in.size(), client.out.size());
  EXPECT_TRUE(client.in == client.out);
}

// Streams that queue more than the stack holds, their peer unreachable meanwhile: the heap keeps whatever the segment
// pool admits, and a stream refused for memory with nothing of its own in flight still goes on once there is room.
TEST_F(StackTest, StreamsBeyondTheStacksMemoryAllArriveOnceThePathReturns) {
  constexpr int kStreams = 64;
  constexpr size_t kEach = 256 * 1024;
  Wire wire(stack, "10.8.0.2", "10.8.0.1", 1500);
  EchoServer server(wire.b(), 80);
  std::vector<TcpClient> clients(kStreams);
  std::vector<std::unique_ptr<TcpConnection>> conns;
  for (auto& client : clients) {
    client.shutdown = true;  // nothing to write yet: the stream stays open
    auto conn = TcpConnection::Connect(wire.a(), {Ip("10.8.0.1"), 80}, client);
    ASSERT_TRUE(conn);
    client.conn = conn->get();
    conns.push_back(std::move(*conn));
  }
  auto all = [&](auto of) { return std::all_of(clients.begin(), clients.end(), of); };
  ASSERT_TRUE(Pump({&wire}, [&] { return all([](const TcpClient& c) { return c.connected; }); }));

  wire.Impair(1.0, 0);
  size_t queued = 0;
  for (auto& client : clients) {
    client.out = Pattern(kEach);
    client.shutdown = false;
    client.push();
    queued += client.sent;
  }
  EXPECT_LT(queued, kStreams * kEach);                             // the stack ran out
  EXPECT_GT(queued, MEMP_NUM_TCP_SEG * size_t{TCP_MSS} * 9 / 10);  // and it was the segments, not the heap

  wire.Impair(0, 0);
  ASSERT_TRUE(Pump({&wire}, [&] { return all([](const TcpClient& c) { return c.ended || c.closed; }); }));
  for (const auto& client : clients) {
    EXPECT_FALSE(client.closed) << client.closed->Message();
    EXPECT_TRUE(client.in == client.out);
  }
}

// The far end of a TCP connection played by hand: the segments the stack sends are kept, and segments written here
// are handed to it.
class HandPeer final : public PacketSink {
 public:
  struct Segment {
    uint32_t seq = 0;
    uint8_t flags = 0;
    size_t length = 0;
  };
  static constexpr uint8_t kSyn = 0x02, kAck = 0x10;

  void SendPacket(ByteView packet) override {
    size_t ip = (packet[0] & 0x0f) * 4, tcp = (packet[ip + 12] >> 4) * 4;
    sent.push_back({load32(packet.data() + ip + 4), packet[ip + 13], packet.size() - ip - tcp});
    port = static_cast<uint16_t>(packet[ip] << 8 | packet[ip + 1]);
  }

  // A segment from 10.7.0.1:80 to the stack's port: its options padded to whole words, no payload.
  Bytes Make(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, Bytes options = {}) const {
    while (options.size() % 4 != 0) options.push_back(1);  // NOP
    const size_t tcpLength = 20 + options.size();
    Bytes p(20 + tcpLength, 0);
    p[0] = 0x45, p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
    p[6] = 0x40, p[8] = 64, p[9] = 6;
    const uint8_t src[4] = {10, 7, 0, 1}, dst[4] = {10, 7, 0, 2};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    put16(&p[10], sum(ByteView(p).first(20), 0));
    uint8_t* t = &p[20];
    put16(t, 80), put16(t + 2, port), put32(t + 4, seq), put32(t + 8, ack);
    t[12] = static_cast<uint8_t>(tcpLength / 4 << 4), t[13] = flags;
    put16(t + 14, window);
    std::copy(options.begin(), options.end(), t + 20);
    uint32_t pseudo = (10 << 8 | 7) + 1 + (10 << 8 | 7) + 2 + 6 + static_cast<uint32_t>(tcpLength);
    put16(t + 16, sum(ByteView(p).subspan(20), pseudo));
    return p;
  }

  std::vector<Segment> sent;
  uint16_t port = 0;

 private:
  static uint32_t load32(const uint8_t* b) { return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }
  static void put16(uint8_t* b, uint16_t v) { b[0] = static_cast<uint8_t>(v >> 8), b[1] = static_cast<uint8_t>(v); }
  static void put32(uint8_t* b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16)), put16(b + 2, static_cast<uint16_t>(v));
  }
  static uint16_t sum(ByteView data, uint32_t acc) {
    for (size_t i = 0; i + 1 < data.size(); i += 2) acc += uint32_t(data[i]) << 8 | data[i + 1];
    if (data.size() % 2 != 0) acc += uint32_t(data.back()) << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
  }
};

// A connection of the stack to a HandPeer, opened with MSS 1240, SACK permitted and a window scale of 7, with 64 KiB
// to send.
struct HandConnection {
  static constexpr uint32_t kPeerSeq = 5001;  // the peer's next sequence number

  explicit HandConnection(Stack& stack) {
    iface = std::move(*stack.AddInterface(Ip("10.7.0.2"), 1280, peer));
    client.out = Pattern(64 * 1024);
    conn = std::move(*TcpConnection::Connect(*iface, {Ip("10.7.0.1"), 80}, client));
    client.conn = conn.get();
    const uint32_t isn = peer.sent.at(0).seq;
    iface->Input(
        peer.Make(kPeerSeq - 1, isn + 1, HandPeer::kSyn | HandPeer::kAck, 65535, {2, 4, 0x04, 0xd8, 4, 2, 3, 3, 7}));
    acked = isn + 1;
  }
  ~HandConnection() {
    conn.reset();
    iface.reset();
  }

  // Acknowledges the data segments one by one, as they come, until at least n are in flight; those.
  std::vector<HandPeer::Segment> Flight(size_t n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<HandPeer::Segment> out;
      for (size_t i = next; i < peer.sent.size(); ++i) {
        if (peer.sent[i].length > 0) out.push_back(peer.sent[i]);
      }
      if (out.size() >= n) return out;
      for (const size_t end = peer.sent.size(); next < end; ++next) {
        if (peer.sent[next].length == 0) continue;
        acked = peer.sent[next].seq + static_cast<uint32_t>(peer.sent[next].length);
        Ack(acked);
      }
    }
    return {};
  }

  // An ACK with the window at `window` (128-byte units) and, when given, one SACK block.
  void Ack(uint32_t ackno, std::optional<std::pair<uint32_t, uint32_t>> sack = {}) {
    Bytes options;
    if (sack) {
      options = {1, 1, 5, 10};
      for (uint32_t v : {sack->first, sack->second}) {
        for (int b = 3; b >= 0; --b) options.push_back(static_cast<uint8_t>(v >> (8 * b)));
      }
    }
    iface->Input(peer.Make(kPeerSeq, ackno, HandPeer::kAck, window, options));
  }

  // Whether the segment at seq left again since the `since`th packet sent.
  bool Resent(uint32_t seq, size_t since) const {
    for (size_t i = since; i < peer.sent.size(); ++i) {
      if (peer.sent[i].seq == seq && peer.sent[i].length > 0) return true;
    }
    return false;
  }

  static uint32_t End(const HandPeer::Segment& s) { return s.seq + static_cast<uint32_t>(s.length); }

  HandPeer peer;
  std::unique_ptr<Interface> iface;
  TcpClient client;
  std::unique_ptr<TcpConnection> conn;
  uint32_t acked = 0;
  uint16_t window = 1000;  // 128 000 bytes at the scale
  size_t next = 1;
};

// A Linux receiver widens its window with each segment that arrives, holes or not. Its duplicate ACKs for a lost
// segment carry a SACK block and a new window each: three of them retransmit the segment at once, without waiting for
// the timer. Three window updates without SACK retransmit nothing.
TEST_F(StackTest, DuplicateAcksWithSackRetransmitAtOnceWhateverTheirWindow) {
  for (bool sack : {true, false}) {
    SCOPED_TRACE(sack ? "duplicate ACKs with SACK" : "window updates");
    HandConnection c(stack);
    ASSERT_TRUE(c.client.connected);
    auto flight = c.Flight(4);
    ASSERT_GE(flight.size(), 4u);
    ASSERT_EQ(flight[0].seq, c.acked);

    // The flight's first segment is lost; the next three arrive.
    const size_t before = c.peer.sent.size();
    for (size_t i = 1; i <= 3; ++i) {
      ++c.window;
      c.Ack(c.acked, sack ? std::optional(std::pair(flight[1].seq, HandConnection::End(flight[i]))) : std::nullopt);
    }
    EXPECT_EQ(c.Resent(flight[0].seq, before), sack);
  }
}

// Two segments of one flight lost: once the first is resent and acknowledged, the ACK that stops short at the second
// resends it at once, within the same recovery.
TEST_F(StackTest, APartialAckResendsTheNextHoleAtOnce) {
  HandConnection c(stack);
  auto flight = c.Flight(6);
  ASSERT_GE(flight.size(), 6u);
  const std::pair<uint32_t, uint32_t> arrived{flight[2].seq, HandConnection::End(flight[4])};
  for (int i = 0; i < 3; ++i) c.Ack(c.acked, arrived);
  ASSERT_TRUE(c.Resent(flight[0].seq, 0));

  const size_t before = c.peer.sent.size();
  c.Ack(flight[1].seq, arrived);
  EXPECT_TRUE(c.Resent(flight[1].seq, before));
}

TEST_F(StackTest, ClosingAnInterfaceFailsItsSocketsAndSparesTheOthers) {
  Wire gone(stack, "10.9.0.2", "10.9.0.1", 1420);
  Wire kept(stack, "10.9.0.2", "10.9.0.1", 1420);
  EchoServer s1(gone.b(), 80), s2(kept.b(), 81);
  TcpClient c1, c2;
  c1.out = c2.out = Pattern(100);
  auto t1 = TcpConnection::Connect(gone.a(), {Ip("10.9.0.1"), 80}, c1);
  auto t2 = TcpConnection::Connect(kept.a(), {Ip("10.9.0.1"), 81}, c2);
  ASSERT_TRUE(t1 && t2);
  c1.conn = t1->get();
  c2.conn = t2->get();
  c1.shutdown = c2.shutdown = true;  // keep both streams open
  UdpPeer u;
  auto udp = UdpSocket::Open(gone.a(), 0, u);
  ASSERT_TRUE(Pump({&gone, &kept}, [&] { return c1.in.size() == 100 && c2.in.size() == 100; }));

  gone.CloseA();
  ASSERT_TRUE(c1.closed);
  EXPECT_TRUE(c1.closed->Is(base::errc::kClosed));
  ASSERT_TRUE(u.closed);
  EXPECT_FALSE((*udp)->SendTo({Ip("10.9.0.1"), 7}, Pattern(1)));
  EXPECT_FALSE((*t1)->Write(Pattern(1)));

  // The other tunnel, with the same address, goes on.
  EXPECT_FALSE(c2.closed);
  c2.in.clear();
  c2.out = Pattern(200);
  c2.sent = 100;
  c2.push();
  ASSERT_TRUE(Pump({&gone, &kept}, [&] { return c2.in.size() == 100 || c2.closed; }));
  EXPECT_FALSE(c2.closed);
}

TEST_F(StackTest, RefusesWhatIsNotATunnelInterface) {
  Wire wire(stack, "10.8.0.2", "10.8.0.1", 1420);
  struct : PacketSink {
    void SendPacket(ByteView) override {}
  } sink;
  EXPECT_FALSE(stack.AddInterface(Ip("10.0.0.1"), 575, sink));
  EXPECT_FALSE(stack.AddInterface(Ip("10.0.0.1"), 1501, sink));
  EXPECT_FALSE(stack.AddInterface(Ip("2001:db8::1"), 1420, sink));
  UdpPeer peer;
  auto c = UdpSocket::Open(wire.a(), 0, peer);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->SendTo({Ip("10.8.0.1"), 7}, Bytes(65508)));
}

}  // namespace
}  // namespace awg::stack
