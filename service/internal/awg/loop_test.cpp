// The event loop with real outer sockets: two wires on one loop, a client and a stand-in server, shake hands over
// loopback UDP, and a datagram of 16 KB crosses at an MTU of 576 both ways, before and after the client rebinds.
#include "service/internal/awg/loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "service/internal/awg/keys.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Both devices get this same text, placed after the private key and before the peer's lines. It
// must end with a newline, as public_key is joined straight onto it.
const char kObfuscation[] =
    "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=12\ns4=14\nh1=100-200\nh2=201-300\nh3=5\nh4=7-9\n";

// What arrives on a socket of the stack, handed to the test's thread.
struct Inbox final : stack::UdpSocket::Handler {
  // Guards got, which the loop's thread fills and the test's thread empties.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> got;
  stack::UdpSocket* echo = nullptr;  // when set, every datagram goes back to its sender

  void OnDatagram(const net::Endpoint& from, crypto::ByteView p) override {
    // The echo is sent before the lock is taken, so mu is held only while got changes.
    if (echo) (void)echo->SendTo(from, p);
    std::lock_guard lock(mu);
    got.emplace_back(p.begin(), p.end());
    cv.notify_all();
  }
  void OnClosed(const base::Error&) override {}

  std::optional<Bytes> Next() {
    std::unique_lock lock(mu);
    // The predicate covers a datagram that came before the wait began. After 20 s without one the
    // caller gets nullopt, so a lost datagram fails the test instead of hanging it.
    if (!cv.wait_for(lock, 20s, [&] { return !got.empty(); })) return std::nullopt;
    Bytes first = std::move(got.front());
    got.erase(got.begin());
    return first;
  }
};

TEST(Loop, WiresShakeHandsAndCarryFragmentedDatagramsAcrossARebind) {
  auto loop = Loop::Start(base::Clock::System());
  ASSERT_TRUE(loop) << loop.error().Message();
  auto clientKey = GenerateKey(), serverKey = GenerateKey();
  ASSERT_TRUE(clientKey && serverKey);

  // Raised on the loop's thread and read on the test's, hence atomic.
  std::atomic<int> handshakes{0};
  std::unique_ptr<Wire> client, server;
  std::unique_ptr<stack::UdpSocket> echo, source;
  Inbox atServer, atClient;
  // Wires, devices and stack sockets belong to the loop's thread, so the whole setup runs there in
  // one Call. Errors come back as a Status, since gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  auto opened = (*loop)->Call([&]() -> base::Status {
    auto s = Wire::Open(**loop, {*net::IpAddress::Parse("10.66.0.1"), 576, physicalListener(false), {}});
    if (!s) return base::Fail(s.error());
    server = std::move(*s);
    auto c = Wire::Open(**loop, {*net::IpAddress::Parse("10.66.0.2"), 576, physicalListener(false),
                                 [&](device::Event e) { handshakes += e == device::Event::kHandshakeDone; }});
    if (!c) return base::Fail(c.error());
    client = std::move(*c);
    // The server is given no endpoint for the client; it learns the address from the client's
    // datagrams.
    if (auto set = server->device().Set("private_key=" + serverKey->privateHex() + "\n" + kObfuscation +
                                        "public_key=" + text::Hex(clientKey->Public()) + "\nallowed_ip=10.66.0.2/32\n");
        !set)
      return set;
    // The server's port is known only once its wire is open, so that wire must be opened first.
    if (auto set = client->device().Set("private_key=" + clientKey->privateHex() + "\n" + kObfuscation +
                                        "public_key=" + text::Hex(serverKey->Public()) + "\nendpoint=127.0.0.1:" +
                                        std::to_string(server->port()) + "\nallowed_ip=0.0.0.0/0\n");
        !set)
      return set;
    auto e = stack::UdpSocket::Open(server->iface(), 7, atServer);
    auto src = stack::UdpSocket::Open(client->iface(), 0, atClient);
    if (!e || !src) return base::Fail("no sockets");
    echo = std::move(*e);
    source = std::move(*src);
    // Set before the devices come up, so no datagram can arrive while the echo is still off.
    atServer.echo = echo.get();
    if (auto up = server->device().Up(); !up) return up;
    return client->device().Up();
  });
  ASSERT_TRUE(opened) << opened.error().Message();

  Bytes payload(16384);
  // Mixing in the high byte makes the 256-byte blocks differ, so misplaced fragments would show:
  // index 1 gives 1, but index 257 gives 0. At an MTU of 576 an IPv4 fragment carries up to 552
  // bytes, so the payload with its UDP header takes 30 fragments.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 8));
  auto roundTrip = [&] {
    // Only the send runs on the loop. The waiting below stays on the test's thread, because
    // blocking the loop would stop the delivery being waited for.
    auto sent = (*loop)->Call([&] { return source->SendTo(*net::Endpoint::Parse("10.66.0.1:7"), payload); });
    ASSERT_TRUE(sent) << sent.error().Message();
    auto there = atServer.Next();
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, payload);
    auto back = atClient.Next();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  };
  roundTrip();
  // A lower bound, because a session may shake hands more than once.
  EXPECT_GE(handshakes.load(), 1);

  // A new outer socket: the server learns the client's new source from its next authenticated datagram.
  ASSERT_TRUE((*loop)->Call([&] { return client->Rebind(); }));
  roundTrip();
  // A dropped fragment would lose the whole datagram; the 30 of one crossing fit well within the
  // queue's 512 slots.
  EXPECT_EQ((*loop)->overflowed(), 0u);

  (*loop)->Call([&] {
    // Sockets go before the wires whose interfaces they use, and the wires before the loop, whose
    // destructor requires them gone. All of it must happen on the loop's thread.
    source.reset();
    echo.reset();
    client.reset();
    server.reset();
  });
}

// The lines written while it is the process's log.
class Lines final : public base::LogSink {
 public:
  // Remembers the sink current at construction, so the object must be made before it is installed
  // itself.
  Lines() : before_(base::CurrentLogSink()) {}
  ~Lines() override = default;
  void Write(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    std::lock_guard lock(mu_);
    lines_.push_back(base::FormatLine(level, message, fields));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the list, so each Take returns only the lines written since the last one.
    return std::exchange(lines_, {});
  }
  void Restore() { base::SetLogSink(before_); }

 private:
  std::shared_ptr<base::LogSink> before_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(DeviceLog, OneLineEachTenSecondsTheNextTellsHowManyWereLeftOut) {
  auto lines = std::make_shared<Lines>();
  base::SetLogSink(lines);
  base::ManualClock clock;
  deviceLog log(clock);
  log.Line("first peer(AbCd…xyz) failed");
  log.Line("second");
  clock.Advance(9s);
  // At 9 s the gap is still under ten, so this is the second line left out. At exactly 10 s the
  // next is written with a count of 2.
  log.Line("third");
  auto got = lines->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("first peer failed"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("ещё без записи"), std::string::npos) << got[0];
  clock.Advance(1s);
  log.Line("fourth");
  got = lines->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("fourth"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("ещё без записи=2"), std::string::npos) << got[0];
  // Puts the earlier sink back, or later tests would go on logging into this one.
  lines->Restore();
}

TEST(DeviceLog, CleanLineCutsAfterThreeHundredCharacters) {
  std::string line;
  for (int i = 0; i < 310; ++i) line += "ё";
  const std::string cut = cleanLine(line);
  // The limit counts characters, not bytes: 300 two-byte letters and the three-byte ellipsis make
  // 603 bytes.
  EXPECT_EQ(cut.size(), 300 * std::string("ё").size() + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cleanLine("short"), "short");
  EXPECT_EQ(cleanLine("a peer(1) b peer(2"), "a peer b peer(2");  // an unclosed description stays
}

// The spin window grows only while events come soon after the loop moved packets, and stops spinning for traffic
// whose answers come later than the bound.
TEST(SpinWindow, GrowsForNearEventsAndFadesForFarOnes) {
  using D = base::Duration;
  constexpr D kFirst = spinWindow::kFirst, kBound = spinWindow::kBound;
  struct Wait {
    D waited;
    bool event = true;
    bool stalled = false;
  };
  struct Case {
    const char* what;
    std::vector<Wait> waits;
    D length;
  };
  const Wait near{50us}, late{kBound + 1us};
  // Each list is fed to a fresh window of zero length. Three near events give 10, 20 and 40 µs.
  // Ten waits of exactly 200 µs climb through 160, are held at 200 instead of 320, and then stay,
  // as a wait equal to the bound is not past it. A 1 ms wait halves 10 to 5, which is below the
  // first length and so becomes zero.
  const Case cases[] = {
      {"at rest it never spins", {}, D{}},
      {"an event within the bound starts it", {near}, kFirst},
      {"events later than the window double it", {near, near, near}, 4 * kFirst},
      {"to the bound, no further", std::vector<Wait>(10, {kBound}), kBound},
      {"an event within the window keeps it", {near, {5us}, {1us}}, kFirst},
      {"a timer's end within the bound teaches nothing", {near, {150us, false}}, kFirst},
      {"a wait past the bound halves it", {near, near, near, late}, 2 * kFirst},
      {"and below the first length it stops", {near, {1ms, false}}, D{}},
      {"answers across the internet never start it", std::vector<Wait>(10, {8ms}), D{}},
      {"a spin kept off its core ends it", {near, near, near, {5us, true, true}}, D{}},
  };
  for (const auto& c : cases) {
    spinWindow w;
    for (const auto& wait : c.waits) w.Learn(wait.waited, wait.event, wait.stalled);
    EXPECT_EQ(w.length(), c.length) << c.what;
  }
}

}  // namespace
}  // namespace awg
