// Two devices wired back to back: sessions, bad input, allowed prefixes and every timer.
#include "service/internal/awg/device/device.hpp"

#include <gtest/gtest.h>

#include "base/text/encoding.hpp"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kClientPrivate = "170d7a3d35af6287919352745554a6f750d325880fbd24d5fc1bdaf6fe574ae4";
constexpr std::string_view kClientPublic = "96dc2719aec6f9b0beec8c9df0963cd37362dd025535b8bcd2f74668e8ab0569";
constexpr std::string_view kServerPrivate = "eb82af8b6c95d3ba0cecdb4466f1c41fa5260438cd4cc8b4b73f471cd59707ef";
constexpr std::string_view kServerPublic = "4c6da44a4066f07db664e14a26f1c2365644f008e75fa5b3da796c6ab614277c";
constexpr std::string_view kObfuscation =
    "jc=2\njmin=20\njmax=70\ns1=37\ns2=21\ns3=15\ns4=19\nh1=100000-199999\nh2=2000000-2999999\nh3=31415926\n"
    "h4=3000000000-3000999999\nheader_protection_key="
    "a8f2985e45e4f4cff257f6bd947f17358e934a4f1fdd0df81c814221437a620b\n";

class Wire final : public Link {
 public:
  bool SendDatagram(const net::Endpoint& to, ByteView d) override {
    if (!up) return false;
    out.push_back({to, Bytes(d.begin(), d.end())});
    return true;
  }
  void DeliverPacket(ByteView p) override { delivered.emplace_back(p.begin(), p.end()); }
  void OnEvent(Event e) override { events.push_back(e); }

  struct Sent {
    net::Endpoint to;
    Bytes bytes;
  };
  bool up = true;
  std::vector<Sent> out;
  std::vector<Bytes> delivered;
  std::vector<Event> events;
};

// An IPv4 packet of the given length from src to dst (last octets of 10.0.0.x).
Bytes packet(uint8_t src, uint8_t dst, size_t length = 40) {
  Bytes p(length, 0xab);
  p[0] = 0x45, p[2] = uint8_t(length >> 8), p[3] = uint8_t(length);
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = dst;
  return p;
}

class DevicePair : public testing::Test {
 protected:
  const net::Endpoint clientAt = *net::Endpoint::Parse("192.0.2.1:40000");
  const net::Endpoint serverAt = *net::Endpoint::Parse("192.0.2.2:51820");

  void SetUp() override {
    std::string common(kObfuscation);
    ASSERT_TRUE(client.Set("private_key=" + std::string(kClientPrivate) + "\n" + common +
                           "public_key=" + std::string(kServerPublic) + "\nendpoint=" + serverAt.ToString() +
                           "\nallowed_ip=10.0.0.0/24\n"));
    // The server learns the client's address from its first authenticated message.
    ASSERT_TRUE(server.Set("private_key=" + std::string(kServerPrivate) + "\n" + common +
                           "public_key=" + std::string(kClientPublic) + "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_TRUE(server.Up());
  }

  // Carries everything in flight until both sides are quiet; `lose` drops what the client sends.
  void pump(bool lose = false) {
    for (int round = 0; round < 20 && (!cw.out.empty() || !sw.out.empty()); ++round) {
      auto fromClient = std::move(cw.out);
      auto fromServer = std::move(sw.out);
      cw.out.clear(), sw.out.clear();
      for (auto& d : fromClient) {
        if (!lose) server.Receive(d.bytes, clientAt);
      }
      for (auto& d : fromServer) client.Receive(d.bytes, serverAt);
    }
  }

  // Moves time in 100 ms steps, running both devices' timers and carrying their datagrams.
  void run(base::Duration d, bool lose = false) {
    for (base::Duration t{}; t < d; t += 100ms) {
      clock.Advance(100ms);
      client.Tick();
      server.Tick();
      pump(lose);
    }
  }

  void connect() {
    ASSERT_TRUE(client.Up());
    pump();
    ASSERT_EQ(cw.events, std::vector<Event>{Event::kHandshakeDone});
    ASSERT_EQ(sw.events, std::vector<Event>{Event::kHandshakeDone});  // confirmed by the client's keep-alive
    cw.events.clear(), sw.events.clear();
  }

  // Counts the client's initiations among datagrams it sends (junk and transport have other sizes).
  size_t initiationsIn(const std::vector<Wire::Sent>& sent) {
    size_t n = 0;
    for (const auto& s : sent) n += s.bytes.size() == 37 + kInitiationSize;
    return n;
  }

  base::ManualClock clock;
  SystemEntropy entropy;
  Wire cw, sw;
  Device client{clock, entropy, cw};
  Device server{clock, entropy, sw};
};

TEST_F(DevicePair, CarriesPacketsBothWaysAndPadsThem) {
  connect();
  client.SendPacket(packet(1, 9, 41));
  ASSERT_EQ(cw.out.size(), 1u);
  EXPECT_EQ(cw.out[0].bytes.size(), 19u + 32 + 48);  // prefix, header, tag, content padded to 48
  pump();
  ASSERT_EQ(sw.delivered.size(), 1u);
  EXPECT_EQ(sw.delivered[0], packet(1, 9, 41));  // padding cut off by the total length
  server.SendPacket(packet(9, 1));
  pump();
  ASSERT_EQ(cw.delivered.size(), 1u);
  EXPECT_EQ(cw.delivered[0], packet(9, 1));
  EXPECT_GT(client.stats().txBytes, 0u);
  EXPECT_TRUE(client.stats().lastHandshake.has_value());
}

TEST_F(DevicePair, DropsForgedCutReplayedAndStrayDatagrams) {
  connect();
  server.SendPacket(packet(9, 1));
  Bytes good = sw.out.at(0).bytes;
  sw.out.clear();
  const auto rxBefore = client.stats().rxBytes;

  Bytes flipped = good;
  flipped.back() ^= 1;
  Bytes cut(good.begin(), good.end() - 1);
  Bytes shortJunk(31, 0x11);
  Bytes junk(200, 0x22);
  for (const Bytes* bad : {&flipped, &cut, &shortJunk, &junk}) {
    EXPECT_EQ(client.Receive(*bad, serverAt).what, Receipt::What::kDropped);
  }
  EXPECT_EQ(client.Receive(good, serverAt).what, Receipt::What::kTransport);
  EXPECT_EQ(client.Receive(good, serverAt).what, Receipt::What::kDropped);  // replayed
  EXPECT_EQ(cw.delivered.size(), 1u);
  EXPECT_TRUE(cw.out.empty());
  EXPECT_EQ(client.stats().rxBytes - rxBefore, good.size() - 19);  // counted once, without prefix
}

TEST_F(DevicePair, RandomAndMutatedDatagramsAreAllDropped) {
  connect();
  server.SendPacket(packet(9, 1));
  server.Initiate();
  std::vector<Bytes> genuine;
  for (auto& d : sw.out) genuine.push_back(d.bytes);
  sw.out.clear();
  // Received once for real, so that a change to a prefix byte that nothing reads makes only a replay.
  for (const auto& d : genuine) client.Receive(d, serverAt);
  cw.out.clear(), cw.delivered.clear();
  SystemEntropy rnd;
  for (int i = 0; i < 3000; ++i) {
    Bytes d;
    if (i % 2) {
      d.resize(rnd.Below(Draw::kJunk, 300));
      rnd.Fill(Draw::kJunk, d);
    } else {
      // A genuine datagram, cut short or with one byte changed.
      d = genuine[rnd.Below(Draw::kJunk, genuine.size())];
      if (i % 4) {
        d.resize(rnd.Below(Draw::kJunk, d.size()));
      } else {
        d[rnd.Below(Draw::kJunk, d.size())] ^= uint8_t(1 + rnd.Below(Draw::kJunk, 255));
      }
    }
    ASSERT_EQ(client.Receive(d, serverAt).what, Receipt::What::kDropped) << text::Hex(d);
  }
  EXPECT_TRUE(cw.delivered.empty());
  EXPECT_TRUE(cw.out.empty());
}

TEST_F(DevicePair, PacketsOutsideTheAllowedPrefixesAreDropped) {
  connect();
  client.SendPacket(packet(1, 9));
  client.SendPacket(packet(1, 1));  // to 10.0.0.1: inside the client's 10.0.0.0/24 as well
  Bytes outside = packet(1, 9);
  outside[16] = 8;  // to 8.0.0.9
  client.SendPacket(outside);
  EXPECT_EQ(cw.out.size(), 2u);
  pump();
  EXPECT_EQ(sw.delivered.size(), 2u);
  server.SendPacket(packet(7, 1));  // from 10.0.0.7: the client accepts it
  Bytes spoofed = packet(7, 1);
  spoofed[12] = 172;  // from 172.0.0.7: outside the client's prefixes
  server.SendPacket(spoofed);
  pump();
  EXPECT_EQ(cw.delivered.size(), 1u);
}

TEST_F(DevicePair, QueuesBehindTheHandshakeAndFlushesAfterIt) {
  ASSERT_TRUE(client.Up());
  cw.out.clear();  // the first initiation is lost
  for (int i = 0; i < 130; ++i) client.SendPacket(packet(1, 9, 20 + i));
  EXPECT_TRUE(cw.out.empty());           // no second initiation within 5 s
  run(6s);                               // the retry gets through
  ASSERT_EQ(sw.delivered.size(), 128u);  // the two oldest were dropped
  EXPECT_EQ(sw.delivered.front().size(), 22u);
}

TEST_F(DevicePair, RetriesEveryFiveSecondsThenGivesUpAfterTwenty) {
  ASSERT_TRUE(client.Up());
  client.SendPacket(packet(1, 9));
  std::vector<Wire::Sent> sent;
  for (int i = 0; i < 1200; ++i) {  // two minutes
    clock.Advance(100ms);
    client.Tick();
    for (auto& d : cw.out) sent.push_back(d);
    cw.out.clear();
  }
  // The packet restarted the count after the first: 1 + 20, each after its two junk datagrams.
  EXPECT_EQ(initiationsIn(sent), 21u);
  EXPECT_EQ(sent.size(), 21u * 3);
  EXPECT_EQ(cw.events, std::vector<Event>{Event::kHandshakeGaveUp});
  // The queue was emptied: a late answer has nothing to flush.
  EXPECT_TRUE(sw.delivered.empty());
}

TEST_F(DevicePair, KeepaliveTenSecondsAfterDataReceivedWhenNothingWasSent) {
  connect();
  server.SendPacket(packet(9, 1));
  pump();
  run(9900ms);
  EXPECT_TRUE(sw.out.empty());
  const auto rx = server.stats().rxBytes;
  run(200ms);
  EXPECT_EQ(server.stats().rxBytes - rx, 32u);  // one keep-alive arrived
  EXPECT_EQ(sw.delivered.size(), 0u);
}

TEST_F(DevicePair, HandshakeWhenDataSentDrawsNoReplyFor15Seconds) {
  connect();
  client.SendPacket(packet(1, 9));
  std::vector<Wire::Sent> sent;
  for (int i = 0; i < 160; ++i) {  // 16 s, answering nothing
    clock.Advance(100ms);
    client.Tick();
    for (auto& d : cw.out) sent.push_back(d);
    cw.out.clear();
  }
  EXPECT_EQ(initiationsIn(sent), 1u);
}

TEST_F(DevicePair, RekeysAfter120SecondsAndExpiresAfter180) {
  connect();
  run(119s);
  client.SendPacket(packet(1, 9));
  EXPECT_EQ(initiationsIn(cw.out), 0u);
  pump();
  run(2s);
  client.SendPacket(packet(1, 9));
  EXPECT_EQ(initiationsIn(cw.out), 1u);  // and the packet still went out on the old session
  EXPECT_EQ(cw.out.size(), 4u);
  cw.out.clear();  // the initiation is lost: the old session stays current
  run(60s, true);
  // Past 180 s the old session is unusable: the packet waits for a handshake, which now gets through.
  const auto delivered = sw.delivered.size();
  client.SendPacket(packet(1, 9));
  pump();
  run(6s);
  EXPECT_EQ(sw.delivered.size(), delivered + 1);
  EXPECT_EQ(cw.events.back(), Event::kHandshakeDone);
}

TEST_F(DevicePair, ErasesEverythingAfter540SecondsWithoutANewSession) {
  connect();
  cw.up = false;  // the client's socket is gone: nothing it sends arrives
  run(541s);
  EXPECT_NE(std::find(cw.events.begin(), cw.events.end(), Event::kSessionsErased), cw.events.end());
}

TEST_F(DevicePair, PersistentKeepaliveAndTheKick) {
  connect();
  // Turning the interval on sends a keep-alive at once.
  ASSERT_TRUE(client.Set("public_key=" + std::string(kServerPublic) +
                         "\nupdate_only=true\n"
                         "persistent_keepalive_interval=25\n"));
  EXPECT_EQ(cw.out.size(), 1u);
  pump();
  const auto tx = client.stats().txBytes;
  run(24900ms);
  EXPECT_EQ(client.stats().txBytes, tx);
  run(200ms);
  EXPECT_EQ(client.stats().txBytes, tx + 19 + 32);
}

TEST_F(DevicePair, ARepeatedOrStaleInitiationGetsNoAnswer) {
  ASSERT_TRUE(client.Up());
  Bytes first = cw.out.back().bytes;
  EXPECT_EQ(server.Receive(first, clientAt).what, Receipt::What::kInitiation);
  EXPECT_EQ(sw.out.size(), 1u);
  sw.out.clear();
  clock.Advance(1s);
  EXPECT_EQ(server.Receive(first, clientAt).what, Receipt::What::kDropped);  // its time does not advance
  server.Down();
  ASSERT_TRUE(server.Up());
  sw.out.clear();                                                            // its own initiation on bring-up
  EXPECT_EQ(server.Receive(first, clientAt).what, Receipt::What::kDropped);  // not even after a restart
  cw.out.clear();
  clock.Advance(5s);
  client.Initiate();
  clock.Advance(10ms);
  Bytes early = cw.out.back().bytes;
  client.Initiate();
  Bytes flood = cw.out.back().bytes;
  EXPECT_EQ(server.Receive(early, clientAt).what, Receipt::What::kInitiation);
  EXPECT_EQ(server.Receive(flood, clientAt).what, Receipt::What::kDropped);  // within 20 ms of the last
  EXPECT_EQ(sw.out.size(), 1u);
}

TEST_F(DevicePair, ServerInitiatedSessionIsConfirmedByTheFirstTransport) {
  connect();
  run(6s);
  server.Initiate();
  pump();  // response, and nothing more: the server's new session is confirmed by traffic only
  client.SendPacket(packet(1, 9));
  pump();
  EXPECT_EQ(sw.delivered.size(), 1u);
  server.SendPacket(packet(9, 1));
  pump();
  EXPECT_EQ(cw.delivered.size(), 1u);
  EXPECT_EQ(cw.events, std::vector<Event>{Event::kHandshakeDone});
}

}  // namespace
}  // namespace awg::device
