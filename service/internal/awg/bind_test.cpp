// The games device's outer socket on real sockets: ports, holes, reading on readiness, closing, endpoint forms.
#include "service/internal/awg/bind.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "net/poller.hpp"

namespace awg {
namespace {

net::Endpoint Loopback(uint16_t port) { return {net::IpAddress::Loopback(net::Family::kV4), port}; }

// Port 0 lets the system pick a free port, so a test reads the real one back through
// LocalEndpoint().
std::unique_ptr<net::UdpSocket> Receiver() { return std::move(*net::ListenUdp(Loopback(0))); }

// A failed receive comes back as its message in parentheses, so the comparison in the test fails
// and prints the reason. The ten seconds keep a lost datagram from hanging the run.
std::string ReceiveOne(net::UdpSocket& socket) {
  char buffer[64];
  auto got = socket.ReceiveFrom(base::Context::Background().WithTimeout(std::chrono::seconds(10)), buffer);
  return got ? std::string(buffer, got->size) : "(" + got.error().Message() + ")";
}

TEST(UdpBind, TakesAnotherPortWhenItsOwnIsHeld) {
  // The socket must stay alive until Open has run, since it is what keeps the port taken.
  auto held = std::move(*net::ListenUdp({net::IpAddress::Any(net::Family::kV4), 0}));
  uint16_t port = held->LocalEndpoint().port;
  udpBind bind(physicalListener(false));
  auto opened = bind.Open(port);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_NE(*opened, 0);
  EXPECT_NE(*opened, port);
  EXPECT_FALSE(bind.hole());
  EXPECT_EQ(bind.Open(0).error().Is(base::errc::kExists), true);  // already open; the socket stays
  EXPECT_TRUE(bind.Close());
}

TEST(UdpBind, CarriesDatagramsBothWaysAndEndsOnClose) {
  auto peer = Receiver();
  udpBind bind(physicalListener(false));
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  endpoint4 to{Loopback(peer->LocalEndpoint().port)};
  const std::string a = "one", b = "two";
  // The views point into a and b without copying, so both strings must outlive every Send that
  // uses them.
  const crypto::ByteView both[] = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                   {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
  ASSERT_TRUE(bind.Send(both, &to));
  EXPECT_EQ(ReceiveOne(*peer), "one");
  EXPECT_EQ(ReceiveOne(*peer), "two");

  // Nothing waits yet; a datagram too long for the buffer is passed over, and the next one arrives whole.
  uint8_t buffer[64];
  endpoint4 from;
  // Two layers are checked: the result succeeds, while the optional inside is empty because no
  // datagram waits.
  auto none = bind.Receive(buffer, from);
  ASSERT_TRUE(none && !*none);
  auto ctx = base::Context::Background();
  // 100 bytes cannot fit the 64-byte buffer, which makes this the datagram to be passed over.
  ASSERT_TRUE(peer->SendTo(ctx, Loopback(*opened), std::string(100, 'x')));
  ASSERT_TRUE(peer->SendTo(ctx, Loopback(*opened), "back"));
  auto poller = std::move(*net::Poller::Create());
  net::PollItem handle{*bind.pollHandle()};
  uint8_t ready = 0;
  base::Result<std::optional<size_t>> got = std::optional<size_t>{};
  // One wakeup may yield only the overlong datagram and so an empty result, hence the wait is
  // repeated. The loop ends on a size or on an error.
  while (got && !*got) {
    ASSERT_TRUE(poller->Wait({&handle, 1}, {&ready, 1}, std::chrono::seconds(10)));
    ASSERT_TRUE(ready);
    got = bind.Receive(buffer, from);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), **got), "back");
  EXPECT_EQ(from.ap, to.ap);

  // Once closed, receiving and sending both give the closed error.
  ASSERT_TRUE(bind.Close());
  EXPECT_FALSE(bind.pollHandle());
  got = bind.Receive(buffer, from);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), closedConnection().Message());
  auto sent = bind.Send(both, &to);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), closedConnection().Message());
  EXPECT_TRUE(bind.Close());  // closing twice is fine
}

TEST(UdpBind, WithoutAPhysicalAdapterIsAHoleThatDropsEverything) {
  auto peer = Receiver();
  // The finder fails, so there is no adapter to pin to; Open must still succeed and leave a hole.
  udpBind bind(physicalListener(true, [] { return base::Result<directdial::Iface>(base::Fail("нет адаптера")); }));
  ASSERT_TRUE(bind.Open(0));
  EXPECT_TRUE(bind.hole());
  EXPECT_EQ(bind.index(), 0u);
  endpoint4 to{Loopback(peer->LocalEndpoint().port)};
  const uint8_t x = 'x';
  const crypto::ByteView three[] = {{&x, 1}, {&x, 1}, {&x, 1}};
  EXPECT_TRUE(bind.Send(three, &to));

  // Nothing of the hole arrived: the marker sent after it is the first datagram there.
  auto other = Receiver();
  // This goes to the same peer the hole was aimed at. Had any 'x' been sent, it would already be
  // queued there and be read before the marker.
  ASSERT_TRUE(other->SendTo(base::Context::Background(), to.ap, "marker"));
  EXPECT_EQ(ReceiveOne(*peer), "marker");
  ASSERT_TRUE(bind.Close());
  EXPECT_TRUE(bind.hole());  // the flags keep the last opening's values
}

TEST(UdpBind, EndpointsAreIPv4Only) {
  // An IPv4-mapped IPv6 address is accepted and comes out as the plain IPv4 one.
  auto mapped = udpBind::ParseEndpoint("[::ffff:203.0.113.5]:443");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->DstToString(), "203.0.113.5:443");
  EXPECT_EQ(mapped->DstToBytes(), (std::array<uint8_t, 6>{0xCB, 0x00, 0x71, 0x05, 0xBB, 0x01}));
  // A real IPv6 address, a missing port and a host that is no address all give the same message.
  for (const char* bad : {"[2001:db8::1]:443", "203.0.113.5", "nonsense:1"}) {
    auto parsed = udpBind::ParseEndpoint(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Message(), "awg: сервер — только IPv4");
  }

  udpBind bind(physicalListener(false));
  ASSERT_TRUE(bind.Open(0));
  // Filled in directly, past ParseEndpoint, to show that Send checks the address family itself.
  endpoint4 v6{*net::Endpoint::Parse("[2001:db8::1]:443")};
  const uint8_t x = 'x';
  const crypto::ByteView one[] = {{&x, 1}};
  EXPECT_EQ(bind.Send(one, &v6).error().Message(), "awg: сервер — только IPv4");
  ASSERT_TRUE(bind.Close());
}

}  // namespace
}  // namespace awg
