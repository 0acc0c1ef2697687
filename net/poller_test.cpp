// The poller: a datagram, a wake-up from another thread and the timeout each end a wait; non-blocking UDP calls.
#include "net/poller.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

const Endpoint kLoopback4{IpAddress::Loopback(Family::kV4), 0};

TEST(Poller, ReadyWakeAndTimeout) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller) << poller.error().Message();
  auto a = ListenUdp(kLoopback4), b = ListenUdp(kLoopback4);
  ASSERT_TRUE(a && b);
  PollHandle handles[] = {(*a)->pollHandle(), (*b)->pollHandle()};
  bool ready[2] = {true, true};

  // Nothing waiting: the timeout ends the wait with nothing marked, and a read finds nothing.
  ASSERT_TRUE((*poller)->Wait(handles, ready, 1ms));
  EXPECT_FALSE(ready[0] || ready[1]);
  char buf[64];
  auto none = (*b)->TryReceiveFrom(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A datagram to b marks b alone, and is read whole with its sender.
  auto sent = (*a)->TrySendTo((*b)->LocalEndpoint(), "ping");
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE((*poller)->Wait(handles, ready, std::nullopt));
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  auto got = (*b)->TryReceiveFrom(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string_view(buf, (*got)->size), "ping");
  EXPECT_EQ((*got)->from, (*a)->LocalEndpoint());

  // A wake-up sent before the wait is kept; one from another thread ends a wait without limit.
  (*poller)->Wake();
  ASSERT_TRUE((*poller)->Wait(handles, ready, std::nullopt));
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

}  // namespace
}  // namespace net
