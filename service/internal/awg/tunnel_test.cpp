// A games tunnel against a stand-in server on the same loop, over loopback UDP: the handshake shows in the counters,
// probes and bursts measure the server's DNS answers, a kick and a rebind keep it alive, and closing ends it.
#include "service/internal/awg/tunnel.hpp"

#include <gtest/gtest.h>
#include <mutex>

#include <atomic>
#include <condition_variable>

#include "base/text/encoding.hpp"
#include "lwip/tcp.h"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/fallback.hpp"
#include "service/internal/awg/manager.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

const char kObfuscation[] =
    "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=12\ns4=14\nh1=100-200\nh2=201-300\nh3=5\nh4=7-9\n";

// The server's resolver: answers a probe query by echoing it with the response flag, as `answer` decides.
struct Resolver final : stack::UdpSocket::Handler {
  std::unique_ptr<stack::UdpSocket> socket;
  std::mutex mu;  // the loop's thread reads `rule` while the test changes it
  std::function<int(uint16_t id)> rule = [](uint16_t) { return 1; };  // 0: silence, 1: answer, 2: no flag

  void answer(std::function<int(uint16_t id)> f) {
    std::lock_guard lock(mu);
    rule = std::move(f);
  }
  int answerFor(uint16_t id) {
    std::lock_guard lock(mu);
    return rule(id);
  }
  std::atomic<int> queries{0};

  void OnDatagram(const net::Endpoint& from, crypto::ByteView q) override {
    if (q.size() > 12 && q[12] != 0) return answerName(from, q);
    ++queries;
    if (q.size() < 12) return;
    int how = answerFor(static_cast<uint16_t>(q[0] << 8 | q[1]));
    if (how == 0) return;
    std::vector<uint8_t> reply(q.begin(), q.end());
    if (how == 1) reply[2] |= 0x80;
    (void)socket->SendTo(from, reply);
  }
  void OnClosed(const base::Error&) override {}

  // Every name is the server's own address, 10.66.0.1.
  void answerName(const net::Endpoint& from, crypto::ByteView q) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += q[end] + 1;
    end += 5;  // the root label, type and class
    if (end > q.size()) return;
    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
    r[2] = 0x81, r[3] = 0x80;                             // a response, recursion available, no error
    r[6] = 0, r[7] = 1, r[8] = r[9] = r[10] = r[11] = 0;  // one answer, nothing else
    r.insert(r.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 66, 0, 1});
    (void)socket->SendTo(from, r);
  }
};

// A listening socket of the stack on the server's interface.
tcp_pcb* listenOn(stack::Interface& iface, uint16_t port) {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  tcp_bind_netif(pcb, netif_get_by_index(iface.index()));
  ip_addr_t any = IPADDR4_INIT(0);
  tcp_bind(pcb, &any, port);
  return tcp_listen(pcb);
}

// A stream's far end on the server's interface: counts what arrives and, at its end, answers the count and closes.
struct CountingServer {
  static inline size_t received = 0;
  tcp_pcb* listener = nullptr;

  void Listen(stack::Interface& iface, uint16_t port) {
    received = 0;
    listener = listenOn(iface, port);
    tcp_accept(listener, [](void*, tcp_pcb* c, err_t) -> err_t {
      tcp_recv(c, [](void*, tcp_pcb* c, pbuf* p, err_t) -> err_t {
        if (p == nullptr) {
          auto text = "got " + std::to_string(received);
          tcp_write(c, text.data(), static_cast<u16_t>(text.size()), TCP_WRITE_FLAG_COPY);
          tcp_close(c);
          return ERR_OK;
        }
        received += p->tot_len;
        tcp_recved(c, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
      });
      return ERR_OK;
    });
  }
};

// A stream's far end that sends `size` bytes of a pattern as fast as the window lets it, then closes.
struct SendingServer {
  static inline size_t size = 0;
  tcp_pcb* listener = nullptr;

  static uint8_t at(size_t i) { return static_cast<uint8_t>(i * 31 + i / 977); }
  static void more(tcp_pcb* c) {
    static std::vector<uint8_t> chunk(16384);
    auto* sent = static_cast<size_t*>(c->callback_arg);
    while (*sent < size && tcp_sndbuf(c) > 0) {
      size_t n = std::min({chunk.size(), size - *sent, static_cast<size_t>(tcp_sndbuf(c))});
      for (size_t i = 0; i < n; ++i) chunk[i] = at(*sent + i);
      if (tcp_write(c, chunk.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      *sent += n;
    }
    tcp_output(c);
    if (*sent == size) {
      delete sent;
      tcp_arg(c, nullptr);
      tcp_sent(c, nullptr);
      tcp_close(c);
    }
  }
  void Listen(stack::Interface& iface, uint16_t port) {
    listener = listenOn(iface, port);
    tcp_accept(listener, [](void*, tcp_pcb* c, err_t) -> err_t {
      tcp_arg(c, new size_t(0));
      tcp_sent(c, [](void*, tcp_pcb* c, u16_t) -> err_t {
        more(c);
        return ERR_OK;
      });
      more(c);
      return ERR_OK;
    });
  }
};

// A datagram echo on the server's interface.
struct EchoServer final : stack::UdpSocket::Handler {
  std::unique_ptr<stack::UdpSocket> socket;
  std::string tag;  // put before each echo, to tell servers apart
  void Listen(stack::Interface& iface, uint16_t port) {
    socket = std::move(*stack::UdpSocket::Open(iface, port, *this));
  }
  void OnDatagram(const net::Endpoint& from, crypto::ByteView p) override {
    std::vector<uint8_t> back(tag.begin(), tag.end());
    back.insert(back.end(), p.begin(), p.end());
    (void)socket->SendTo(from, back);
  }
  void OnClosed(const base::Error&) override {}
};

// Checks and probes fast enough for a server's silence to show within a case.
void quickProbes(Manager::Options& o) {
  o.checkEvery = 20ms;
  o.tuning.probeAfter = 50ms;
  o.tuning.probeEvery = 50ms;
  o.tuning.replyWait = 300ms;
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Loop::Start(base::Clock::System());
    ASSERT_TRUE(started);
    loop = std::move(*started);
    auto c = GenerateKey(), s = GenerateKey();
    ASSERT_TRUE(c && s);
    clientKey = std::make_unique<Key>(std::move(*c));
    serverKey = std::make_unique<Key>(std::move(*s));
    auto ok = openServer(*serverKey, server, &resolver);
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

  // A games server at 10.66.0.1 (or `address`) for the client's key on the loop, with its resolver unless none is
  // given (a port of an address is one socket's, even on another interface).
  base::Status openServer(const Key& key, std::unique_ptr<Wire>& wire, Resolver* names,
                          const char* address = "10.66.0.1") {
    return loop->Call([&]() -> base::Status {
      auto w = Wire::Open(*loop, {*net::IpAddress::Parse(address), 1280, physicalListener(false), {}});
      if (!w) return base::Fail(w.error());
      wire = std::move(*w);
      auto set = wire->device().Set("private_key=" + key.privateHex() + "\n" + kObfuscation +
                                    "public_key=" + text::Hex(clientKey->Public()) + "\nallowed_ip=10.66.0.2/32\n");
      if (!set) return set;
      if (names) {
        auto sock = stack::UdpSocket::Open(wire->iface(), 53, *names);
        if (!sock) return base::Fail(sock.error());
        names->socket = std::move(*sock);
      }
      return wire->device().Up();
    });
  }
  // A started tunnel, shared as a path of the bridge; none when it did not start.
  std::shared_ptr<tunnel> startShared() {
    auto started = tunnel::Start(*loop, entry, *clientKey, physicalListener(false));
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::shared_ptr<tunnel>(std::move(*started)) : nullptr;
  }
  // A stream's far end at `port` and the datagram echo at 7, both on the server's interface.
  template <typename Far>
  void serve(Far& far, uint16_t port, EchoServer& echo) {
    loop->Call([&] {
      far.Listen(server->iface(), port);
      echo.Listen(server->iface(), 7);
    });
  }
  // A bridge on loopback with the login u/p, whose one path is the tunnel; `at` is its address.
  std::unique_ptr<awg::server> bridgeOver(const std::shared_ptr<tunnel>& path, net::Endpoint& at) {
    auto ln = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0});
    EXPECT_TRUE(ln);
    if (!ln) return nullptr;
    at = (*ln)->LocalEndpoint();
    auto b = std::make_unique<awg::server>(
        *loop, awg::server::Options{std::move(*ln),
                                    "u",
                                    "p",
                                    [path] {
                                      return std::pair<PathPtr, pathKind>{path, pathKind::kTunnel};
                                    },
                                    {},
                                    {}});
    b->start(base::Context::Background());
    return b;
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
  std::unique_ptr<Key> clientKey, serverKey;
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
  resolver.answer([](uint16_t) { return 2; });
  t->probe();
  ASSERT_TRUE(Eventually([&] { return resolver.queries == 1; }));
  resolver.answer([](uint16_t) { return 1; });
  t->probe();
  ASSERT_TRUE(Eventually([&] { return t->rttNow().n == 1; }));
  auto r = t->rttNow();
  EXPECT_GT(r.srtt, base::Duration::zero());
  EXPECT_NEAR(r.loss, (1.0 / 64) * (63.0 / 64), 1e-9);
  t->resetLoss();
  EXPECT_EQ(t->rttNow().loss, 0);

  // A burst of 8 with one query unanswered (it waits its second): 7 samples, and the probe's own state is untouched.
  resolver.answer([](uint16_t id) { return id == burstID(5) ? 0 : 1; });
  auto burst = t->burstRTT(base::Context::Background(), 8, 1ms);
  EXPECT_EQ(burst.answers, 7);
  EXPECT_GT(burst.median, base::Duration::zero());
  EXPECT_EQ(t->rttNow().n, 1);

  // A kick sends a keep-alive at once; after a rebind the server still answers from the new socket.
  auto before = t->stats()->Tx;
  t->kick();
  ASSERT_TRUE(Eventually([&] { return t->stats()->Tx > before; }));
  ASSERT_TRUE(t->rebind());
  resolver.answer([](uint16_t) { return 1; });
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

// The padding leaves while the device has no server yet: a server that owns the padding's own address, 192.0.2.1,
// gets none of it, though the client's prefixes would carry it there.
TEST_F(Tunnel, ThePaddingNeverReachesTheServer) {
  struct Counter final : stack::UdpSocket::Handler {
    std::atomic<int> got{0};
    void OnDatagram(const net::Endpoint&, crypto::ByteView) override { ++got; }
    void OnClosed(const base::Error&) override {}
  } discard;
  std::unique_ptr<stack::UdpSocket> port9;
  loop->Call([&] {
    resolver.socket.reset();
    server.reset();
  });
  auto opened = openServer(*serverKey, server, &resolver, "192.0.2.1");
  ASSERT_TRUE(opened) << opened.error().Message();
  loop->Call([&] { port9 = std::move(*stack::UdpSocket::Open(server->iface(), 9, discard)); });
  entry.Endpoint.port = server->port();
  entry.DNS = {net::IpAddress::V4(192, 0, 2, 1)};
  auto started = tunnel::Start(*loop, entry, *clientKey, physicalListener(false));
  ASSERT_TRUE(started) << started.error().Message();
  t = std::move(*started);
  // What the device held for the server leaves after the handshake and before the probe sent now.
  t->probe();
  ASSERT_TRUE(Eventually([&] { return t->rttNow().n == 1; }));
  EXPECT_EQ(discard.got, 0);
  loop->Call([&] { port9.reset(); });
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

TEST_F(Tunnel, CarriesTheBridgesStreamsAndDatagrams) {
  std::shared_ptr<tunnel> shared = startShared();
  ASSERT_TRUE(shared);
  CountingServer far;
  EchoServer echo;
  serve(far, 5001, echo);

  // A named destination, looked up through the tunnel, and a stream that half-closes and still gets its answer.
  net::Endpoint at;
  auto started = bridgeOver(shared, at);
  ASSERT_TRUE(started);
  awg::server& bridge = *started;
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto c = net::ConnectTcp(ctx, at);
  ASSERT_TRUE(c);
  const uint8_t hello[] = {5, 1,   2,   1,   1,   'u', 1,   'p', 5,   1,   0,    3,
                           9, 'g', 'a', 'm', 'e', '.', 't', 'e', 's', 't', 0x13, 0x89};
  ASSERT_TRUE((*c)->Write(ctx, {reinterpret_cast<const char*>(hello), sizeof hello}));
  char head[14];
  ASSERT_TRUE(base::ReadFull(ctx, **c, head));
  EXPECT_EQ(head[3], 0);  // login accepted
  EXPECT_EQ(head[5], 0) << "reply code " << int(head[5]);
  std::string big(1 << 20, 'g');
  ASSERT_TRUE((*c)->Write(ctx, big));
  ASSERT_TRUE((*c)->CloseWrite());
  auto answer = base::ReadAll(ctx, **c, 64);
  ASSERT_TRUE(answer) << answer.error().Message() << "; the server got " << CountingServer::received << ", overflowed "
                      << loop->overflowed() << ", moved " << loop->moved();
  EXPECT_EQ(*answer, "got 1048576");
  EXPECT_EQ(bridge.stats().tcpTunnel.load(), 1u);
  EXPECT_TRUE(shared->gameAct().ago());

  // An 8 KB datagram through the bridge's association comes back whole, naming its source.
  auto assoc = net::ConnectTcp(ctx, at);
  ASSERT_TRUE(assoc);
  const uint8_t associate[] = {5, 1, 2, 1, 1, 'u', 1, 'p', 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE((*assoc)->Write(ctx, {reinterpret_cast<const char*>(associate), sizeof associate}));
  ASSERT_TRUE(base::ReadFull(ctx, **assoc, head));
  ASSERT_EQ(head[5], 0);
  net::Endpoint relay{net::IpAddress::Loopback(net::Family::kV4),
                      static_cast<uint16_t>(static_cast<uint8_t>(head[12]) << 8 | static_cast<uint8_t>(head[13]))};
  auto game = std::move(*net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}));
  std::string datagram = {0, 0, 0, 1, 10, 66, 0, 1, 0, 7};
  std::string eightK(8192, '\0');
  for (size_t i = 0; i < eightK.size(); ++i) eightK[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(game->SendTo(ctx, relay, datagram + eightK));
  std::string echoed(20000, '\0');
  auto got8 = game->ReceiveFrom(ctx, echoed);
  ASSERT_TRUE(got8) << got8.error().Message();
  echoed.resize(got8->size);
  EXPECT_EQ(echoed, datagram + eightK);
  EXPECT_EQ(bridge.stats().udpTunnel.load(), 1u);

  // A datagram to a name waits for its look-up, the next one finds it known; both answers name the address.
  const std::string toName = {0, 0, 0, 3, 9, 'g', 'a', 'm', 'e', '.', 't', 'e', 's', 't', 0, 7};
  for (const char* text : {"first by name", "again by name"}) {
    ASSERT_TRUE(game->SendTo(ctx, relay, toName + text));
    auto back = game->ReceiveFrom(ctx, echoed);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(echoed.substr(0, back->size), datagram + text);
  }
  bridge.close();

  // An 8 KB datagram goes out in fragments and comes back whole, with its source.
  auto session = shared->OpenUDP(base::Context::Background());
  ASSERT_TRUE(session);
  std::vector<uint8_t> payload(8192);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE((*session)->WriteTo(payload, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}));
  std::vector<uint8_t> back(16384);
  auto got = (*session)->ReadFrom(back);
  ASSERT_TRUE(got);
  back.resize(got->size);
  EXPECT_EQ(back, payload);
  EXPECT_EQ(got->from.hostPort(), "10.66.0.1:7");

  // Closing the tunnel fails a read blocked on it.
  base::Result<UDPSession::Datagram> blocked = UDPSession::Datagram{};
  std::thread reader([&] { blocked = (*session)->ReadFrom(back); });
  shared->close();
  reader.join();
  EXPECT_FALSE(blocked);
  (*session)->Close();
  loop->Call([&] {
    echo.socket.reset();
    tcp_close(far.listener);
  });
}

// The client reads the answer only after the server has sent far more than the buffers on the way hold: the bridge
// keeps what the client has not taken, and the stream arrives whole and in order.
TEST_F(Tunnel, AStreamReadLateArrivesWhole) {
  std::shared_ptr<tunnel> shared = startShared();
  ASSERT_TRUE(shared);
  SendingServer far;
  SendingServer::size = 8 << 20;
  EchoServer echo;
  serve(far, 5003, echo);
  net::Endpoint at;
  auto bridge = bridgeOver(shared, at);
  ASSERT_TRUE(bridge);
  SOCKS client;
  client.Addr = at.ToString();
  client.User = "u";
  client.Pass = "p";
  auto ctx = base::Context::Background().WithTimeout(60s);
  auto s = client.DialTCP(ctx, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 5003});
  ASSERT_TRUE(s) << s.error().Message();
  std::this_thread::sleep_for(500ms);
  auto all = base::ReadAll(ctx, **s, SendingServer::size + 1);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), SendingServer::size);
  for (size_t i = 0; i < all->size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>((*all)[i]), SendingServer::at(i)) << "at byte " << i;
  }
  bridge->close();
  shared->close();
  loop->Call([&] {
    echo.socket.reset();
    tcp_close(far.listener);
  });
}

TEST_F(Tunnel, TheManagerReportsASelectionGoingAndComingBack) {
  std::mutex mu;
  std::vector<bool> ups;
  auto sawUps = [&] {
    std::lock_guard lock(mu);
    return ups;
  };
  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  o.checkEvery = 20ms;
  o.OnUp = [&](bool up) {
    std::lock_guard lock(mu);
    ups.push_back(up);
  };
  std::shared_ptr<const Key> key = std::make_shared<Key>(*clientKey);
  clientapi::AWGConfig config;
  entry.ID = "s1";
  config.Servers = {entry};

  // Without a configuration the bridge runs on its own; a second start is refused.
  ASSERT_TRUE(m.Start(base::Context::Background(), nullptr, nullptr, o));
  EXPECT_EQ(m.Start(base::Context::Background(), nullptr, nullptr, o).error().Message(), "awg: мост уже запущен");
  auto [proxy, running] = m.proxy();
  EXPECT_TRUE(running);
  EXPECT_EQ(proxy.User.size(), 32u);
  EXPECT_FALSE(m.status().Tunnel);

  // The server's tunnel comes up and is selected; an update with the same settings changes nothing.
  ASSERT_TRUE(m.Update(&config, key));
  ASSERT_TRUE(Eventually([&] { return m.status().Up; }));
  // The status names the selected server by its id, with the handshake and the bytes of the last reading; its label
  // is the backend's, none here, and never the manager's own number for the logs.
  EXPECT_EQ(m.status().Selected, "s1");
  EXPECT_EQ(m.status().Servers.at(0).Label, "");
  ASSERT_TRUE(Eventually([&] { return m.status().RxBytes > 0; }));
  EXPECT_NE(m.status().LastHandshake, base::WallTime{});
  EXPECT_EQ(m.status().Servers.at(0).RxBytes, m.status().RxBytes);
  ASSERT_TRUE(m.Update(&config, key));
  EXPECT_EQ(sawUps(), std::vector<bool>{true});

  // The configuration goes: the selection goes with it. It comes back: so does the selection, and both are told.
  ASSERT_TRUE(m.Update(nullptr, nullptr));
  EXPECT_EQ(sawUps(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(m.Update(&config, key));
  ASSERT_TRUE(Eventually([&] { return sawUps().size() == 3; }));
  EXPECT_EQ(sawUps(), (std::vector<bool>{true, false, true}));

  m.Stop();
  EXPECT_FALSE(m.proxy().second);
  m.Stop();  // stopping twice is fine
  ASSERT_TRUE(m.Start(base::Context::Background(), nullptr, nullptr, o));
  EXPECT_NE(m.proxy().first.User, proxy.User);
  m.Stop();
}

// The configuration's first server gets no tunnel: the status text names the chosen one by its place in the
// configuration, as the manager's other lines and the page do, not by its place among the running tunnels.
TEST_F(Tunnel, TheStatusNamesTheChosenServerByItsPlaceInTheConfiguration) {
  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  o.checkEvery = 20ms;
  clientapi::AWGConfig config;
  auto broken = entry;
  broken.ID = "broken";
  broken.HeaderProtectionKey.bytes.fill(7);
  broken.S2 = 11;
  entry.ID = "s2";
  config.Servers = {broken, entry};
  ASSERT_TRUE(m.Start(base::Context::Background(), &config, std::make_shared<Key>(*clientKey), o));
  ASSERT_TRUE(Eventually([&] { return m.status().Up; }));
  const std::string text = m.status().String();
  EXPECT_NE(text.find("выбран №2,"), std::string::npos) << text;
  m.Stop();
}

// A check cycle that throws, here from the selection's callback, ends the run's check task: the run is shut down
// with it, every later Stop returns, and the next run starts.
TEST_F(Tunnel, ACheckThatThrowsStillLetsTheStopEnd) {
  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  o.checkEvery = 20ms;
  std::atomic<int> told{0};
  o.OnUp = [&](bool) {
    ++told;
    throw std::runtime_error("сбой обработчика");
  };
  std::shared_ptr<const Key> key = std::make_shared<Key>(*clientKey);
  clientapi::AWGConfig config;
  entry.ID = "s1";
  config.Servers = {entry};
  ASSERT_TRUE(m.Start(base::Context::Background(), &config, key, o));
  ASSERT_TRUE(Eventually([&] { return told.load() > 0; }));
  ASSERT_TRUE(Eventually([&] { return !m.proxy().second; })) << "the run outlived its check task";

  auto returned = std::make_shared<base::Signal>();
  std::thread([&m, returned] {
    m.Stop();
    m.Stop();
    returned->Fire();
  }).detach();
  ASSERT_TRUE(returned->WaitFor(20s)) << "the stop waits for a check task that has ended";
  o.OnUp = nullptr;
  EXPECT_TRUE(m.Start(base::Context::Background(), nullptr, nullptr, o));
  m.Stop();
}

// A run ends while check cycles and updates run on other threads, as a session's end meets a configuration update
// or a server choice: they finish on the bridge they started with. And every caller of Stop returns once the run is
// shut down, so that a second caller may start the next run at once.
TEST_F(Tunnel, TheManagerStopsUnderChecksAndUpdates) {
  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  o.checkEvery = 20ms;
  std::shared_ptr<const Key> key = std::make_shared<Key>(*clientKey);
  clientapi::AWGConfig config;
  entry.ID = "s1";
  config.Servers = {entry};
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(m.Start(base::Context::Background(), &config, key, o)) << round;
    ASSERT_TRUE(Eventually([&] { return m.status().Up; })) << round;
    std::atomic<bool> done{false};
    std::thread checks([&] {
      while (!done) m.check();
    });
    std::thread updates([&] {
      while (!done) static_cast<void>(m.Update(&config, key));
    });
    base::Status restarted = base::Ok();
    std::thread second([&] {
      m.Stop();
      restarted = m.Start(base::Context::Background(), nullptr, nullptr, o);
    });
    m.Stop();
    second.join();
    done = true;
    checks.join();
    updates.join();
    EXPECT_TRUE(restarted) << round << ": " << restarted.error().Message();
    m.Stop();
  }
}

// A stream's far end that answers each connection with its own count, so that many streams can be told apart.
struct PerStreamServer {
  tcp_pcb* listener = nullptr;
  void Listen(stack::Interface& iface, uint16_t port) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, netif_get_by_index(iface.index()));
    ip_addr_t any = IPADDR4_INIT(0);
    tcp_bind(pcb, &any, port);
    listener = tcp_listen_with_backlog(pcb, 255);
    tcp_accept(listener, [](void*, tcp_pcb* c, err_t) -> err_t {
      tcp_arg(c, new size_t(0));
      tcp_recv(c, [](void* arg, tcp_pcb* c, pbuf* p, err_t) -> err_t {
        auto* n = static_cast<size_t*>(arg);
        if (p == nullptr) {
          auto text = "got " + std::to_string(*n);
          delete n;
          tcp_arg(c, nullptr);
          tcp_write(c, text.data(), static_cast<u16_t>(text.size()), TCP_WRITE_FLAG_COPY);
          tcp_close(c);
          return ERR_OK;
        }
        *n += p->tot_len;
        tcp_recved(c, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
      });
      return ERR_OK;
    });
  }
};

// The bridge's limits at once: 512 streams and 512 associations open together over one tunnel, each carrying its
// own bytes.
TEST_F(Tunnel, FiveHundredTwelveStreamsAndAssociationsTogether) {
  std::shared_ptr<tunnel> shared = startShared();
  ASSERT_TRUE(shared);
  PerStreamServer far;
  EchoServer echo;
  serve(far, 5002, echo);
  net::Endpoint at;
  auto started = bridgeOver(shared, at);
  ASSERT_TRUE(started);
  awg::server& bridge = *started;
  SOCKS client;
  client.Addr = at.ToString();
  client.User = "u";
  client.Pass = "p";
  auto ctx = base::Context::Background().WithTimeout(120s);

  constexpr int kFlows = 512;
  std::vector<base::StreamPtr> streams;
  for (int i = 0; i < kFlows; ++i) {
    auto s = client.DialTCP(ctx, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 5002});
    ASSERT_TRUE(s) << "stream " << i << ": " << s.error().Message();
    ASSERT_TRUE((*s)->Write(ctx, std::string(100 + i, 's')));
    streams.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<UDPSession>> assocs;
  std::vector<uint8_t> back(2048);
  for (int i = 0; i < kFlows; ++i) {
    auto a = client.OpenUDP(ctx);
    ASSERT_TRUE(a) << "association " << i << ": " << a.error().Message();
    const std::string payload = "datagram " + std::to_string(i);
    // A datagram may be lost on the way: it is sent again until its echo comes back.
    base::Result<UDPSession::Datagram> got = base::Fail("none");
    std::atomic<bool> echoed{false};
    std::thread reader([&] {
      got = (*a)->ReadFrom(back);
      echoed = true;
    });
    for (int tries = 0; tries < 100 && !echoed; ++tries) {
      EXPECT_TRUE((*a)->WriteTo(crypto::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}));
      for (int w = 0; w < 20 && !echoed; ++w) std::this_thread::sleep_for(1ms);
    }
    if (!echoed) static_cast<void>((*a)->Close());
    reader.join();
    ASSERT_TRUE(got) << "association " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), got->size), payload);
    assocs.push_back(std::move(*a));
  }
  EXPECT_EQ(bridge.stats().tcpTunnel.load(), static_cast<uint64_t>(kFlows));
  EXPECT_EQ(bridge.stats().udpTunnel.load(), static_cast<uint64_t>(kFlows));
  for (int i = 0; i < kFlows; ++i) {
    ASSERT_TRUE(streams[i]->CloseWrite());
    auto answer = base::ReadAll(ctx, *streams[i], 64);
    ASSERT_TRUE(answer) << "stream " << i << ": " << answer.error().Message();
    EXPECT_EQ(*answer, "got " + std::to_string(100 + i));
  }
  for (auto& a : assocs) static_cast<void>(a->Close());
  bridge.close();
  shared->close();
  loop->Call([&] {
    echo.socket.reset();
    tcp_close(far.listener);
  });
}

// The fallback path of a test: its associations echo each datagram with "F" in front.
struct EchoFallback final : Fallback {
  struct Session final : UDPSession {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> queue;
    bool closed = false;
    base::Status Close() override {
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
      return base::Ok();
    }
    base::Result<Datagram> ReadFrom(std::span<uint8_t> buffer) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queue.empty() || closed; });
      if (queue.empty()) return base::Fail("closed", base::errc::kClosed);
      auto d = std::move(queue.front());
      queue.erase(queue.begin());
      std::copy(d.begin(), d.end(), buffer.begin());
      return Datagram{d.size(), Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}};
    }
    base::Status WriteTo(crypto::ByteView payload, const Target&) override {
      std::lock_guard lock(mu);
      std::vector<uint8_t> d{'F'};
      d.insert(d.end(), payload.begin(), payload.end());
      queue.push_back(std::move(d));
      cv.notify_all();
      return base::Ok();
    }
  };
  base::Result<base::StreamPtr> DialTCP(const base::Context&, const Target&) override { return base::Fail("no"); }
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context&) override {
    return std::unique_ptr<UDPSession>(std::make_unique<Session>());
  }
};

// A drop while another server's socket is off the adapter looks local, and costs the dropped server nothing.
TEST_F(Tunnel, ADropBesideASocketOffTheAdapterCostsNoPenalty) {
  clientapi::AWGConfig config;
  clientapi::AWGServer a = entry, h = entry;
  a.ID = "a";
  h.ID = "h";
  config.Servers = {a, h};
  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  // The second socket opened, h's, is a hole: it sends nothing, so h never comes up.
  auto opened = std::make_shared<std::atomic<int>>(0);
  o.listen = [plain = physicalListener(false), opened](uint16_t port) -> base::Result<Listened> {
    auto l = plain(port);
    if (l && ++*opened == 2) l->hole = true;
    return l;
  };
  quickProbes(o);
  o.tuning.rttEvery = 50ms;
  o.tuning.penaltyDelay = 100ms;
  ASSERT_TRUE(m.Start(base::Context::Background(), &config, std::make_shared<Key>(*clientKey), o));
  auto statusOf = [&](const std::string& id) {
    for (const auto& st : m.status().Servers) {
      if (st.ID == id) return st;
    }
    return ServerStatus{};
  };
  ASSERT_TRUE(Eventually([&] { return statusOf("a").Up; }));
  EXPECT_TRUE(statusOf("h").NoAdapter);

  // a's server falls silent: its probes go unanswered until a counts as down.
  loop->Call([&] {
    resolver.socket.reset();
    server.reset();
  });
  ASSERT_TRUE(Eventually([&] { return !statusOf("a").Up; }));
  std::this_thread::sleep_for(400ms);  // past the judgement of the drop
  EXPECT_EQ(statusOf("a").Penalty, base::Duration::zero());
  m.Stop();
}

// A running game flow follows the channel: a removed server drains and keeps it, silencing that server moves it to
// the next, and silencing that one moves it to the fallback path.
TEST_F(Tunnel, ASilencedServersFlowMovesToTheNextThenToTheFallback) {
  auto b = GenerateKey();
  ASSERT_TRUE(b);
  std::unique_ptr<Wire> second;
  Resolver secondNames;
  // The second server takes the first one's ports once the first is silent: it is up on its handshake alone.
  auto opened = openServer(*b, second, nullptr);
  ASSERT_TRUE(opened) << opened.error().Message();
  EchoServer echoA, echoB;
  echoA.tag = "A";
  echoB.tag = "B";
  loop->Call([&] { echoA.Listen(server->iface(), 7); });
  clientapi::AWGConfig config;
  clientapi::AWGServer a = entry, bEntry = entry;
  a.ID = "a";
  bEntry.ID = "b";
  bEntry.Endpoint.port = second->port();
  bEntry.ServerPublicKey.bytes = b->Public();
  config.Servers = {a, bEntry};

  Manager m;
  Manager::Options o;
  o.loop = loop.get();
  o.listen = physicalListener(false);
  o.fallback = std::make_shared<EchoFallback>();
  quickProbes(o);
  o.tuning.kickEvery = 100ms;
  o.tuning.pickHold = 0ms;
  o.tuning.holdFor = 0ms;
  m.SetPrefer("a");
  ASSERT_TRUE(m.Start(base::Context::Background(), &config, std::make_shared<Key>(*clientKey), o));
  ASSERT_TRUE(Eventually([&] { return m.status().Up; }));

  auto [proxy, running] = m.proxy();
  ASSERT_TRUE(running);
  SOCKS client;
  client.Addr = proxy.Addr.ToString();
  client.User = proxy.User;
  client.Pass = proxy.Pass;
  auto assoc = client.OpenUDP(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(assoc) << assoc.error().Message();
  std::mutex mu;
  std::string last;  // the tag of the newest echo
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    while (auto got = (*assoc)->ReadFrom(buf)) {
      std::lock_guard lock(mu);
      last = std::string(1, static_cast<char>(buf[0]));
    }
  });
  // The flow keeps sending, as a game does, until its echoes come by the path named.
  auto echoedBy = [&](const std::string& tag) {
    return Eventually([&] {
      static_cast<void>((*assoc)->WriteTo(crypto::ByteView(reinterpret_cast<const uint8_t*>("ping"), 4),
                                          Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}));
      std::lock_guard lock(mu);
      return last == tag;
    });
  };
  EXPECT_TRUE(echoedBy("A"));

  // A server the backend no longer lists drains: the running flow stays on it.
  clientapi::AWGConfig onlyB;
  onlyB.Servers = {bEntry};
  ASSERT_TRUE(m.Update(&onlyB, std::make_shared<Key>(*clientKey)));
  bool draining = false;
  for (const auto& st : m.status().Servers) draining |= st.ID == "a" && st.Draining;
  EXPECT_TRUE(draining);
  {
    std::lock_guard lock(mu);
    last.clear();
  }
  EXPECT_TRUE(echoedBy("A")) << "now " << last;

  loop->Call([&] {
    echoA.socket.reset();
    resolver.socket.reset();
    server.reset();
    echoB.Listen(second->iface(), 7);
    secondNames.socket = std::move(*stack::UdpSocket::Open(second->iface(), 53, secondNames));
  });
  EXPECT_TRUE(echoedBy("B")) << "still " << last;
  loop->Call([&] {
    echoB.socket.reset();
    secondNames.socket.reset();
    second.reset();
  });
  EXPECT_TRUE(echoedBy("F")) << "still " << last;
  // The manager's status counts the association, where it began and its two moves.
  const Status st = m.status();
  EXPECT_EQ(st.UDPActive, 1);
  EXPECT_EQ(st.UDPTunnel, 1u);
  EXPECT_GE(st.UDPSwitched, 2u);
  static_cast<void>((*assoc)->Close());
  reader.join();
  m.Stop();
}

}  // namespace
}  // namespace awg
