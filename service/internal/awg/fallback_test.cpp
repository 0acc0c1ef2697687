// The fallback client against a scripted inbound on loopback, and the SOCKS5 UDP header codec.
#include "service/internal/awg/fallback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace awg {
namespace {

using Bytes = std::vector<uint8_t>;
const auto kCtx = base::Context::Background();

Bytes readN(base::Stream& s, size_t n) {
  std::string buf(n, '\0');
  if (!base::ReadFull(kCtx, s, buf)) return {};
  return Bytes(buf.begin(), buf.end());
}
void write(base::Stream& s, const Bytes& b) {
  ASSERT_TRUE(s.Write(kCtx, {reinterpret_cast<const char*>(b.data()), b.size()}));
}

// One inbound connection, answered by a script on its own thread.
struct Inbound {
  explicit Inbound(std::function<void(base::Stream&)> script) {
    listener = std::move(*net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}));
    thread = std::thread([this, script = std::move(script)] {
      auto conn = listener->Accept(kCtx);
      if (conn) script(**conn);
    });
  }
  ~Inbound() {
    listener->Close();
    thread.join();
  }
  SOCKS client(std::string user = "u", std::string pass = "p") const {
    SOCKS s;
    s.Addr = listener->LocalEndpoint().ToString();
    s.User = std::move(user);
    s.Pass = std::move(pass);
    return s;
  }
  std::unique_ptr<net::Listener> listener;
  std::thread thread;
};

// Greeting and login as a well-behaved inbound answers them; what the client sent is kept.
void acceptLogin(base::Stream& s, Bytes& seen) {
  seen = readN(s, 3);
  write(s, {5, 2});
  auto head = readN(s, 2);
  auto user = readN(s, head[1]);
  auto plen = readN(s, 1);
  auto pass = readN(s, plen[0]);
  seen.insert(seen.end(), head.begin(), head.end());
  seen.insert(seen.end(), user.begin(), user.end());
  seen.insert(seen.end(), plen.begin(), plen.end());
  seen.insert(seen.end(), pass.begin(), pass.end());
  write(s, {1, 0});
}

TEST(Fallback, ConnectsWithTheLoginAndCarriesTheStream) {
  Bytes login, request;
  Inbound in([&](base::Stream& s) {
    acceptLogin(s, login);
    request = readN(s, 10);
    write(s, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    write(s, {'h', 'i'});
  });
  auto conn = in.client("ab", "cde").DialTCP(kCtx, Target{net::IpAddress::V4(198, 51, 100, 7), {}, 27015});
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(readN(**conn, 2), (Bytes{'h', 'i'}));
  EXPECT_EQ(login, (Bytes{5, 1, 2, 1, 2, 'a', 'b', 3, 'c', 'd', 'e'}));
  EXPECT_EQ(request, (Bytes{5, 1, 0, 1, 198, 51, 100, 7, 0x69, 0x87}));
}

TEST(Fallback, RefusalsAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::function<void(base::Stream&)> script;
    std::string user, pass, want;
    int rep = -1;
  };
  const std::string protocol = "awg: SOCKS5: не по протоколу";
  Case cases[] = {
      {"no method accepted",
       [](base::Stream& s) {
         readN(s, 3), write(s, {5, 0xFF});
       },
       "u", "p", "awg: запасной путь: способ входа не принят: " + protocol},
      {"no login offered",
       [](base::Stream& s) {
         EXPECT_EQ(readN(s, 3), (Bytes{5, 1, 0})), write(s, {5, 2});
       },
       "", "", "awg: запасной путь: способ входа не принят: " + protocol},
      {"wrong login",
       [](base::Stream& s) {
         readN(s, 3), write(s, {5, 2}), readN(s, 5), write(s, {1, 1});
       },
       "u", "p", "awg: запасной путь: логин и пароль не приняты"},
      {"refused with 5",
       [](base::Stream& s) {
         Bytes seen;
         acceptLogin(s, seen), readN(s, 10), write(s, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
       },
       "u", "p", "awg: запасной путь отказал (SOCKS5 5)", 5},
      {"an IPv6 bound address",
       [](base::Stream& s) {
         Bytes seen, reply = {5, 0, 0, 4};
         reply.resize(4 + 18);
         acceptLogin(s, seen), readN(s, 10), write(s, reply);
       },
       "u", "p", "awg: запасной путь: " + protocol},
      // The login is refused before anything is sent: the inbound reads the end of the stream at once.
      {"a password of 256 bytes", [](base::Stream& s) { EXPECT_TRUE(readN(s, 1).empty()); }, "u", std::string(256, 'x'),
       "awg: запасной путь: логин или пароль длиннее 255"},
  };
  for (auto& c : cases) {
    Inbound in(c.script);
    auto conn = in.client(c.user, c.pass).DialTCP(kCtx, Target{net::IpAddress::V4(198, 51, 100, 7), {}, 80});
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Message(), c.want) << c.name;
    auto* rep = conn.error().Detail<socksReplyError>();
    EXPECT_EQ(rep ? rep->rep : -1, c.rep) << c.name;
  }
}

TEST(Fallback, AssociatesAtTheInboundsAddressAndEndsWithItsControlConnection) {
  auto relay = std::move(*net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}));
  std::atomic<bool> release{false};
  Inbound in([&](base::Stream& s) {
    Bytes seen;
    acceptLogin(s, seen);
    EXPECT_EQ(readN(s, 10), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    uint16_t port = relay->LocalEndpoint().port;
    write(s, {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    while (!release) std::this_thread::yield();
  });
  auto session = in.client().OpenUDP(kCtx);
  ASSERT_TRUE(session) << session.error().Message();

  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*session)->WriteTo(ping, Target{std::nullopt, "game.example", 3074}));
  char buf[64];
  auto got = relay->ReceiveFrom(kCtx, buf);
  ASSERT_TRUE(got);
  Bytes sent(buf, buf + got->size);
  Bytes want = {0, 0, 0, 3, 12};
  want.insert(want.end(), {'g', 'a', 'm', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x0C, 0x02, 'p', 'i', 'n', 'g'});
  EXPECT_EQ(sent, want);

  // A fragment is passed over; the next datagram arrives with its source.
  const char frag[] = {0, 0, 1, 1, 10, 0, 0, 1, 0, 53, 'x'};
  const char whole[] = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'o', 'k'};
  ASSERT_TRUE(relay->SendTo(kCtx, got->from, {frag, sizeof frag}));
  ASSERT_TRUE(relay->SendTo(kCtx, got->from, {whole, sizeof whole}));
  uint8_t into[16];
  auto back = (*session)->ReadFrom(into);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into), back->size), "ok");
  EXPECT_EQ(back->from.hostPort(), "10.0.0.1:53");

  // The inbound ends the association: a blocked read returns the closed error.
  base::Result<UDPSession::Datagram> blocked = UDPSession::Datagram{};
  std::thread reader([&] { blocked = (*session)->ReadFrom(into); });
  release = true;
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::errc::kClosed));
}

TEST(SocksCodec, SplitsUDPHeaders) {
  struct Case {
    Bytes datagram;
    std::string want;  // the destination and payload, or the error
  };
  Case cases[] = {
      {{0, 0, 0}, "awg: SOCKS5: не по протоколу"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "awg: SOCKS5: дробленые датаграммы не поддерживаем"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, "awg: SOCKS5: не по протоколу"},
      {{9, 9, 0, 1, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80 "},
      {{0, 0, 0, 3, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0, 7, 'x'}, "10.0.0.1:7 x"},
      {{0, 0, 0, 3, 3, 'a', '.', 'b', 0}, "awg: SOCKS5: не по протоколу"},
      {{0, 0, 0, 4, 1, 2}, "awg: IPv6 не используем"},
      {{0, 0, 0, 2, 1, 2, 3, 4, 0, 80}, "awg: SOCKS5: адрес не IPv4 и не имя"},
  };
  for (const auto& c : cases) {
    auto r = parseUDP(c.datagram);
    std::string got =
        r ? r->to.hostPort() + " " + std::string(r->payload.begin(), r->payload.end()) : r.error().Message();
    EXPECT_EQ(got, c.want);
  }
  Bytes out;
  EXPECT_EQ(appendAddr(out, Target{*net::IpAddress::Parse("2001:db8::1"), {}, 1}).error().Message(),
            "awg: IPv6 не используем");
  EXPECT_EQ(appendAddr(out, Target{std::nullopt, "", 1}).error().Message(), "awg: SOCKS5: адрес не IPv4 и не имя");
  ASSERT_TRUE(appendAddr(out, Target{*net::IpAddress::Parse("::ffff:10.1.2.3"), {}, 258}));
  EXPECT_EQ(out, (Bytes{1, 10, 1, 2, 3, 1, 2}));
}

}  // namespace
}  // namespace awg
