// Tests of the SOCKS5 client against scripted servers.
#include "core/health/socks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/health/testing_test.hpp"
#include "core/internal/netx/netx.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
using testing_peer::readN;
using testing_peer::ScriptServer;

// Checks the address text, the bytes of the connect request and the error that DialSocks gives for
// each kind of failure. Most dials go to a ScriptServer whose script reads the client's messages
// in byte counts worked out by hand and sends fixed answers, so a change to the wire format can
// leave a script waiting. Scripts run on the server's threads and the assertions on the test's.
// Each call of ctx() starts a new 20 s limit, longer than the client's two 5 s limits together.
base::Context ctx() { return base::Context::Background().WithTimeout(20s); }

TEST(SocksAddr, LoginSurvivesTheRoundTrip) {
  EXPECT_EQ(SocksAddrWithAuth("127.0.0.1:1080", "", "x"), "127.0.0.1:1080");
  auto text = SocksAddrWithAuth("127.0.0.1:1080", "us:er", "p@ss+w/?");
  EXPECT_EQ(text, "us%3Aer:p%40ss+w%2F%3F@127.0.0.1:1080");
  auto parsed = ParseSocksAddr(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user, "us:er");
  EXPECT_EQ(parsed->pass, "p@ss+w/?");
  EXPECT_EQ(parsed->address, "127.0.0.1:1080");

  // The last '@' ends the login, so the first one stays in the password.
  auto twoAts = ParseSocksAddr("u:p@x@127.0.0.1:1");
  ASSERT_TRUE(twoAts);
  EXPECT_EQ(twoAts->pass, "p@x");

  // In order: a user of 256 bytes, an empty password, a bad hex pair, an empty address and an
  // empty text.
  for (const std::string& bad : {std::string(256, 'u') + ":p@h:1", std::string("u:@h:1"), std::string("u:%zz@h:1"),
                                 std::string("u:p@"), std::string()}) {
    auto r = ParseSocksAddr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "неверный адрес socks");
  }
  auto dial = DialSocks(ctx(), "u:@127.0.0.1:1", "a.test:80");
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(kSocksLocal));
  EXPECT_EQ(dial.error().Message(), "socks: неверный адрес socks");
}

// A server that accepts without login, records the connect request and grants it.
TEST(DialSocks, TargetsAreEncodedByType) {
  std::mutex mu;
  std::string request;
  ScriptServer server([&](const base::Context& c, base::Stream& s) {
    readN(c, s, 3);
    (void)s.Write(c, std::string("\x05\x00", 2));
    // Five bytes are the fixed four and the first address byte, which for a name is its length.
    std::string head = readN(c, s, 5);
    // One address byte is already in head, hence the - 1: IPv4 leaves 4 + 2 - 1 = 5 bytes, IPv6
    // 17. For "example.com" that byte was the length 11, so 11 + 2 = 13 remain.
    size_t rest = head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : static_cast<uint8_t>(head[4]) + 2;
    // The lock is held until the script ends, and request is filled before the grant is written,
    // so once DialSocks has returned the test sees the whole request.
    std::lock_guard lock(mu);
    request = head + readN(c, s, rest);
    (void)s.Write(c, std::string("\x05\x00\x00\x03\x04host\x00\x50", 11));
    (void)s.Write(c, "data");
  });
  // The expected requests have explicit lengths because they contain zero bytes. The name's
  // literal is split after \x0b, as the "e" that follows is a hex digit and would join the escape.
  const struct {
    const char* target;
    std::string request;
  } cases[] = {
      {"10.0.0.1:443", std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x01\xbb", 10)},
      {"[::ffff:10.0.0.1]:443", std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x01\xbb", 10)},
      {"[2001:db8::1]:80",
       std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + std::string("\x01\x00\x50", 3)},
      {"example.com:80", std::string("\x05\x01\x00\x03\x0b"
                                     "example.com\x00\x50",
                                     18)},
  };
  for (const auto& c : cases) {
    auto conn = DialSocks(ctx(), server.Address(), c.target);
    ASSERT_TRUE(conn) << c.target << ": " << conn.error().Message();
    EXPECT_EQ(testing_peer::readN(ctx(), **conn, 4), "data") << c.target;  // bound address skipped
    std::lock_guard lock(mu);
    EXPECT_EQ(request, c.request) << c.target;
  }
}

// Nothing has to listen on port 1: the target is checked first, and a dial that did go out and
// fail would carry kSocksLocal, which the loop rules out.
TEST(DialSocks, BadTargetsFailBeforeConnecting) {
  const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"a.test:0", "socks: порт цели \"0\""},
      {"a.test:http", "socks: порт цели \"http\""},
      {"a.test", "socks: адрес цели: в адресе нет порта"},
  };
  for (const auto& c : cases) {
    auto conn = DialSocks(ctx(), "127.0.0.1:1", c.target);
    ASSERT_FALSE(conn) << c.target;
    EXPECT_EQ(conn.error().Message(), c.message);
    EXPECT_FALSE(conn.error().Is(kSocksLocal));
  }
  auto longName = DialSocks(ctx(), "127.0.0.1:1", std::string(256, 'a') + ":80");
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().Message(), "socks: имя цели длиной 256");
}

// The last two cases send only four bytes of the reply, which shows that the client decides from
// them without waiting for an address.
TEST(DialSocks, ServerAnswersAreToldApart) {
  const struct {
    const char* name;
    std::string addr;  // the login part
    std::string greetingAnswer;
    std::string connectAnswer;  // empty: none is read
    const char* message;
    bool local;
  } cases[] = {
      {"no login offered", "", std::string("\x05\xff", 2), "", "socks: прокси не принял вход без пароля (5 255)", true},
      {"login refused", "u:p@", std::string("\x05\xff", 2), "",
       "socks: прокси не принял ни вход без пароля, ни пароль (255)", true},
      {"not socks", "", "HT", "", "socks: ответ не SOCKS5", true},
      {"wrong password", "u:p@", std::string("\x05\x02", 2), "", "socks: прокси не принял логин и пароль", true},
      {"refused connect", "", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4), "socks: отказ, код 5",
       false},
      {"odd bound type", "", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07", 4),
       "socks: тип адреса 7 в ответе", true},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const base::Context& ctx, base::Stream& s) {
      // The greeting is three bytes with one method on offer and four with two.
      readN(ctx, s, c.addr.empty() ? 3 : 4);
      (void)s.Write(ctx, c.greetingAnswer);
      // Only the wrong-password case picks method 2. Its login message is 5 bytes: version, length
      // 1, "u", length 1, "p". The nonzero second byte of the answer refuses it.
      if (c.greetingAnswer == std::string("\x05\x02", 2)) {
        readN(ctx, s, 5);
        (void)s.Write(ctx, std::string("\x01\x01", 2));
        return;
      }
      if (c.connectAnswer.empty()) return;
      // A request for an IPv4 target is 4 + 4 + 2 = 10 bytes.
      readN(ctx, s, 10);
      (void)s.Write(ctx, c.connectAnswer);
    });
    auto conn = DialSocks(ctx(), c.addr + server.Address(), "10.0.0.1:80");
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Message(), c.message) << c.name;
    EXPECT_EQ(conn.error().Is(kSocksLocal), c.local) << c.name;
  }
}

TEST(DialSocks, LoginIsSkippedWhenTheServerNeedsNone) {
  ScriptServer server([](const base::Context& ctx, base::Stream& s) {
    readN(ctx, s, 4);
    (void)s.Write(ctx, std::string("\x05\x00", 2));
    // A client that sent its five login bytes here would leave both sides waiting, and the dial
    // would fail.
    readN(ctx, s, 10);
    (void)s.Write(ctx, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  });
  EXPECT_TRUE(DialSocks(ctx(), "u:p@" + server.Address(), "10.0.0.1:80"));
}

TEST(DialSocks, ClosedPortAndEndedContext) {
  std::string closed;
  {
    // The server is destroyed at the end of this block, which leaves an address where it no longer
    // listens.
    ScriptServer gone([](const base::Context&, base::Stream&) {});
    closed = gone.Address();
  }
  auto refused = DialSocks(ctx(), closed, "10.0.0.1:80");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kSocksLocal));
  EXPECT_EQ(netx::Reason(refused.error()), "соединение отклонено");

  // Waits for more bytes than the client sends, so it does not answer and the 300 ms of short_ run
  // out first.
  ScriptServer silent([](const base::Context& ctx, base::Stream& s) { readN(ctx, s, 1000); });
  auto short_ = base::Context::Background().WithTimeout(300ms);
  auto ended = DialSocks(short_, silent.Address(), "10.0.0.1:80");
  ASSERT_FALSE(ended);
  // The context's error replaces that of the unread greeting, which would have been marked
  // kSocksLocal.
  EXPECT_FALSE(ended.error().Is(kSocksLocal));
  EXPECT_TRUE(ended.error().Is(base::errc::kDeadline));
}

}  // namespace
}  // namespace health
