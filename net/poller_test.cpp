// The poller: a datagram, a wake-up from another thread and the timeout each end a wait; non-blocking UDP calls.
#include "net/poller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/stream_poll.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;

const Endpoint kLoopback4{IpAddress::Loopback(Family::kV4), 0};

TEST(Poller, ReadyWakeAndTimeout) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller) << poller.error().Message();
  auto a = ListenUdp(kLoopback4), b = ListenUdp(kLoopback4);
  ASSERT_TRUE(a && b);
  PollItem handles[] = {{(*a)->pollHandle()}, {(*b)->pollHandle()}};
  uint8_t ready[2] = {kReadable, kReadable};

  // Nothing waiting: the timeout ends the wait with nothing marked, and a read finds nothing.
  auto quiet = (*poller)->Wait(handles, ready, 1ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_FALSE(ready[0] || ready[1]);
  char buf[64];
  auto none = (*b)->TryReceiveFrom(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A datagram to b marks b alone, and is read whole with its sender.
  auto sent = (*a)->TrySendTo((*b)->LocalEndpoint(), "ping");
  ASSERT_TRUE(sent && *sent);
  auto marked = (*poller)->Wait(handles, ready, std::nullopt);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(ready[0]);
  EXPECT_EQ(ready[1], kReadable);
  auto got = (*b)->TryReceiveFrom(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string_view(buf, (*got)->size), "ping");
  EXPECT_EQ((*got)->from, (*a)->LocalEndpoint());

  // A wake-up sent before the wait is kept; one from another thread ends a wait without limit.
  (*poller)->Wake();
  auto woken = (*poller)->Wait(handles, ready, std::nullopt);
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
  EXPECT_FALSE(ready[0] || ready[1]);
  std::thread waker([&] { (*poller)->Wake(); });
  ASSERT_TRUE((*poller)->Wait(handles, ready, std::nullopt));
  waker.join();

  // A datagram longer than the buffer is reported, and the next one still arrives.
  ASSERT_TRUE((*a)->TrySendTo((*b)->LocalEndpoint(), std::string(100, 'x')));
  ASSERT_TRUE((*a)->TrySendTo((*b)->LocalEndpoint(), "next"));
  ASSERT_TRUE((*poller)->Wait(handles, ready, std::nullopt));
  auto cut = (*b)->TryReceiveFrom(buf);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::errc::kTooLarge));
  for (int i = 0; i < 100; ++i) {
    got = (*b)->TryReceiveFrom(buf);
    if (!got || *got) break;
    ASSERT_TRUE((*poller)->Wait(handles, ready, std::nullopt));
  }
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string_view(buf, (*got)->size), "next");
}

// A connected stream waited on as a loop does: writable at once, readable once bytes or the end arrive; the single
// attempts give nothing, then the bytes, then the end.
TEST(Poller, AStreamForALoop) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller);
  auto ctx = base::Context::Background().WithTimeout(10s);
  auto ln = ListenTcp(kLoopback4);
  ASSERT_TRUE(ln);
  auto dialed = ConnectTcp(ctx, (*ln)->LocalEndpoint());
  auto accepted = (*ln)->Accept(ctx);
  ASSERT_TRUE(dialed && accepted);
  TcpStream& a = **dialed;
  TcpStream& b = **accepted;

  PollItem both[] = {{*PollHandleOf(b), true, true}};
  uint8_t ready[1] = {0};
  ASSERT_TRUE((*poller)->Wait(both, ready, 1s));
  EXPECT_EQ(ready[0], kWritable);
  char buf[64];
  auto none = TryRead(b, buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto took = TryWrite(b, "to a");
  ASSERT_TRUE(took);
  EXPECT_EQ(*took, 4u);
  char four[4];
  ASSERT_TRUE(base::ReadFull(ctx, a, four));
  EXPECT_EQ(std::string_view(four, 4), "to a");

  ASSERT_TRUE(a.Write(ctx, "to b"));
  ASSERT_TRUE(a.CloseWrite());
  PollItem reading[] = {{*PollHandleOf(b)}};
  std::string got;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*poller)->Wait(reading, ready, 1s));
    auto n = TryRead(b, buf);
    ASSERT_TRUE(n);
    if (!*n) continue;
    if (**n == 0) break;
    got.append(buf, **n);
  }
  EXPECT_EQ(got, "to b");

  // A stream that cannot take more says so rather than blocking.
  const std::string chunk(1 << 16, 'x');
  size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    auto n = TryWrite(b, chunk);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_GT(total, 0u);
  auto full = TryWrite(b, chunk);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, 0u);
  ASSERT_TRUE((*poller)->Wait(both, ready, 10ms));
  EXPECT_EQ(ready[0] & kWritable, 0);

  b.Close();
  EXPECT_FALSE(TryRead(b, buf));
}

}  // namespace
}  // namespace net
