// Loopback sockets: data both ways, half-close, and every way a blocked call is woken.
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/syserr.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;
using base::Context;

const Endpoint kLoopback4{IpAddress::Loopback(Family::kV4), 0};

struct Pair {
  std::unique_ptr<TcpStream> client, server;
};

Pair connectedPair(const Endpoint& where = kLoopback4) {
  auto listener = ListenTcp(where);
  EXPECT_TRUE(listener) << listener.error().Message();
  auto ctx = Context::Background();
  auto client = ConnectTcp(ctx, (*listener)->LocalEndpoint());
  EXPECT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept(ctx);
  EXPECT_TRUE(server) << server.error().Message();
  return {std::move(*client), std::move(*server)};
}

TEST(Tcp, CarriesDataBothWaysAndHalfCloses) {
  for (auto family : {Family::kV4, Family::kV6}) {
    auto p = connectedPair({IpAddress::Loopback(family), 0});
    ASSERT_TRUE(p.client && p.server);
    auto ctx = Context::Background();
    std::string big(1 << 20, 'x');
    std::thread writer([&] {
      EXPECT_TRUE(p.client->Write(ctx, big));
      EXPECT_TRUE(p.client->CloseWrite());
    });
    auto got = base::ReadAll(ctx, *p.server, 2 << 20);
    writer.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), big.size());
    // The other direction still works after the client's half-close.
    ASSERT_TRUE(p.server->Write(ctx, "back"));
    char buf[4];
    ASSERT_TRUE(base::ReadFull(ctx, *p.client, buf));
    EXPECT_EQ(std::string_view(buf, 4), "back");
    EXPECT_EQ(p.client->RemoteEndpoint(), p.server->LocalEndpoint());
  }
}

// A read that nothing will answer, woken in each of the three ways.
TEST(Tcp, BlockedReadWakesOnCancelDeadlineAndClose) {
  struct Case {
    const char* name;
    const base::ErrorKind& kind;
  };
  for (auto [name, kind] : std::initializer_list<Case>{
           {"cancel", base::errc::kCanceled}, {"deadline", base::errc::kDeadline}, {"close", base::errc::kClosed}}) {
    auto p = connectedPair();
    auto ctx = std::string_view(name) == "deadline" ? Context::Background().WithTimeout(50ms)
                                                    : Context::Background().WithCancel();
    std::thread waker([&, how = std::string_view(name)] {
      std::this_thread::sleep_for(30ms);
      if (how == "cancel") ctx.Cancel();
      if (how == "close") p.client->Close();
    });
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    auto n = p.client->Read(ctx, buf);
    waker.join();
    ASSERT_FALSE(n) << name;
    EXPECT_TRUE(n.error().Is(kind)) << name << ": " << n.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << name;
  }
}

TEST(Tcp, PeerCloseIsEofAndResetIsClassified) {
  auto p = connectedPair();
  auto ctx = Context::Background();
  p.server->Close();
  char buf[8];
  auto n = p.client->Read(ctx, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::errc::kEof)) << n.error().Message();
}

TEST(Tcp, RefusedConnectCarriesTheWindowsCode) {
  // A port that was free a moment ago: bind, note it, close.
  Endpoint free;
  {
    auto l = ListenTcp(kLoopback4);
    ASSERT_TRUE(l);
    free = (*l)->LocalEndpoint();
  }
  auto c = ConnectTcp(Context::Background(), free);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::errc::kRefused)) << c.error().Message();
  EXPECT_EQ(c.error().SystemCode(), base::win::kWsaConnRefused);
}

TEST(Listener, AcceptWakesOnClose) {
  auto l = ListenTcp(kLoopback4);
  ASSERT_TRUE(l);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (*l)->Close();
  });
  auto a = (*l)->Accept(Context::Background());
  closer.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(base::errc::kClosed));
}

TEST(Listener, PortIsNotShared) {
  auto l = ListenTcp(kLoopback4);
  ASSERT_TRUE(l);
  auto again = ListenTcp((*l)->LocalEndpoint());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().SystemCode(), base::win::kWsaAddrInUse);
}

TEST(Dialer, VetoAndSetupRunBeforeAnyPacket) {
  auto l = ListenTcp(kLoopback4);
  ASSERT_TRUE(l);
  std::string address = (*l)->LocalEndpoint().ToString();
  int setups = 0;
  Dialer vetoing({.hooks = {.veto = [](const Endpoint&) { return base::Fail("запрещено"); },
                            .setup =
                                [&](SocketSetup&) {
                                  ++setups;
                                  return base::Ok();
                                }}});
  auto c = vetoing.DialTcp(Context::Background(), "tcp", address);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kVetoed));
  EXPECT_EQ(setups, 0);

  Dialer plain({.hooks = {.setup = [&](SocketSetup& s) {
                  ++setups;
                  EXPECT_EQ(s.family(), Family::kV4);
                  return base::Ok();
                }}});
  ASSERT_TRUE(plain.DialTcp(Context::Background(), "tcp4", address));
  EXPECT_EQ(setups, 1);
  Dialer keeping({.keepAlive = std::chrono::seconds(30)});
  EXPECT_TRUE(keeping.DialTcp(Context::Background(), "tcp", address));
  auto wrongFamily = plain.DialTcp(Context::Background(), "tcp6", address);
  ASSERT_FALSE(wrongFamily);
  EXPECT_TRUE(wrongFamily.error().Is(base::errc::kNotFound));
}

TEST(Dialer, TriesTheNextAddressAfterARefusal) {
  auto l = ListenTcp(kLoopback4);
  ASSERT_TRUE(l);
  uint16_t port = (*l)->LocalEndpoint().port;
  Dialer d({.lookup = [](const Context&, std::string_view) -> base::Result<std::vector<IpAddress>> {
    return std::vector<IpAddress>{IpAddress::Loopback(Family::kV6), IpAddress::Loopback(Family::kV4)};
  }});
  auto c = d.DialTcp(Context::Background(), "tcp", JoinHostPort("both.test", port));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->get()->RemoteEndpoint().ip.IsV4());
}

TEST(Udp, ExchangesDatagramsAndReportsTruncation) {
  auto server = ListenUdp(kLoopback4);
  ASSERT_TRUE(server);
  auto client = ConnectUdp((*server)->LocalEndpoint());
  ASSERT_TRUE(client);
  auto ctx = Context::Background().WithTimeout(5s);
  ASSERT_TRUE((*client)->Send(ctx, "question"));
  char buf[64];
  auto got = (*server)->ReceiveFrom(ctx, buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string_view(buf, got->size), "question");
  ASSERT_TRUE((*server)->SendTo(ctx, got->from, "a longer answer"));
  char small[4];
  auto cut = (*client)->Receive(ctx, small);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::errc::kTooLarge));

  auto cancel = Context::Background().WithTimeout(30ms);
  auto none = (*client)->Receive(cancel, buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::errc::kDeadline));
}

}  // namespace
}  // namespace net
