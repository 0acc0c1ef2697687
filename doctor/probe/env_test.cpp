// The short error words, the error classifiers, the bound resolver's routing and the fault guard.
#include "doctor/probe/env.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/syserr.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"

namespace doctor::probe {
namespace {

// Checks pure decisions with hand-made errors and lists, so no test here opens a socket. This
// helper puts a system code under a wrapping message whose words name no failure, which means a
// right answer can only come from the code found beneath the wrap. The resolver tests pass null
// dialers because they only read the server list and route, and the platformNet test looks at the
// fields left in the environment.
base::Error sys(uint32_t code) { return base::Error::System("сокет", code).Wrap("соединение"); }

// Rows run from kinds and system codes, through bare texts recognised by their words, to a text
// that matches nothing and must come back unchanged.
TEST(ShortErr, ByKindCodeOrTheWordsOfTheText) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {base::Error("i/o", base::errc::kDeadline).Wrap("dial"), "нет ответа"},
      {sys(10060), "нет ответа"},
      {sys(121), "нет ответа"},
      // A Russian system's texts still give the word, since only the code is read.
      {base::Error::System("Подключение не установлено, т.к. конечный компьютер отверг запрос", 10061),
       "соединение отклонено"},
      {sys(1225), "соединение отклонено"},
      {sys(10054), "соединение сброшено"},
      {sys(10053), "соединение сброшено"},
      {base::Error("unexpected EOF", base::errc::kEof).Wrap("TLS"), "соединение закрыто"},
      {base::Error("nx", base::errc::kNotFound).Wrap("DNS", dns::kDns), "имя не найдено"},
      {sys(11001), "имя не найдено"},
      {sys(10051), "сеть недоступна"},
      {base::Error("expired", tls::kBadTime).Wrap("сертификат", tls::kCertificate), "неверный сертификат"},
      {base::Error(std::string(kDestDenied), kDenied).Wrap("dial"), "цель не разрешена"},
      {base::Error(std::string(kNoBoundDNS)), "нет DNS для проверок мимо VPN"},
      // Without a kind or a code, the English words of the text, in any letter case.
      {base::Error("Connection REFUSED by policy"), "соединение отклонено"},
      {base::Error("An existing connection was forcibly closed by the remote host"), "соединение сброшено"},
      {base::Error("read: connection reset by peer"), "соединение сброшено"},
      {base::Error("unexpected EOF"), "соединение закрыто"},
      {base::Error("lookup x.test: no such host"), "имя не найдено"},
      {base::Error("host not found"), "имя не найдено"},
      {base::Error("network is unreachable"), "сеть недоступна"},
      {base::Error("x509: certificate signed by unknown authority"), "неверный сертификат"},
      {base::Error("прокси вернул 502"), "прокси вернул 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortErr(c.err), c.want) << c.err.Message();
  // Success goes through the Status overload and gives an empty word, so a caller may ask without
  // checking first.
  EXPECT_EQ(shortErr(base::Ok()), "");
}

TEST(ShortErr, LongTextIsCutAtAWholeCharacter) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "ж";  // two bytes each: 120 bytes is 60 letters
  std::string got = shortErr(base::Error(text));
  // The 150 letters take 300 bytes; the cut at 120 falls between two letters, and nothing such as
  // an ellipsis is added.
  EXPECT_EQ(got, text.substr(0, 120));
  std::string odd = "x" + text;  // the 120th byte falls inside a letter
  // The "x" and 59 letters fill 1 + 118 = 119 bytes. Byte 120 would be half of the next letter, so
  // the cut steps back to 119 and the text stays valid UTF-8.
  EXPECT_EQ(shortErr(base::Error(odd)), odd.substr(0, 119));
}

// Low codes such as 121 and 1225 must land in the same classes as the 10060 and 10061 of the table
// above.
TEST(Classifiers, CodesThroughWrapping) {
  EXPECT_TRUE(isTimeout(base::Status(base::Fail(sys(121)))));
  EXPECT_TRUE(isConnRefused(base::Status(base::Fail(sys(1225)))));
  EXPECT_TRUE(isConnReset(base::Status(base::Fail(sys(1236)))));
  EXPECT_TRUE(isConnReset(base::Status(base::Fail(sys(64)))));
  EXPECT_TRUE(isAccessDenied(base::Status(base::Fail(sys(65)))));
  EXPECT_TRUE(isNetUnreachable(base::Status(base::Fail(sys(1232)))));
  // One match anywhere in the list is enough: 1 does not fit, 10065 does.
  EXPECT_TRUE(errnoIn(sys(10065), {1, 10065}));
  EXPECT_FALSE(isAccessDenied(base::Status(base::Fail(sys(10061)))));
  // The Status overloads test for failure before they read the error, so a success belongs to no
  // class.
  for (bool got : {isTimeout(base::Ok()), isConnRefused(base::Ok()), isConnReset(base::Ok()),
                   isAccessDenied(base::Ok()), isNetUnreachable(base::Ok())})
    EXPECT_FALSE(got);
}

// Each of the four own servers is dropped for its own reason: loopback, the zero address, the
// fake-address range and IPv6.
TEST(BoundResolver, UnusableOwnServersLeaveTheFallbacksInTurn) {
  BoundResolver r(nullptr, nullptr, {"127.0.0.1", "0.0.0.0", "198.19.0.53", "fe80::1"}, {"77.88.8.8", "1.1.1.1"}, 53);
  EXPECT_EQ(r.servers(), (std::vector<std::string>{"77.88.8.8", "1.1.1.1"}));
  EXPECT_EQ(*r.route("10.8.0.1"), "77.88.8.8");
  EXPECT_EQ(*r.route("10.8.0.2"), "1.1.1.1");
  // The third unknown server wraps round the two-entry list to its start.
  EXPECT_EQ(*r.route("10.8.0.3"), "77.88.8.8");
  EXPECT_EQ(*r.route("10.8.0.2"), "1.1.1.1");  // a server keeps its substitute
}

TEST(BoundResolver, OwnServersAreAskedThemselvesAndComeFirst) {
  BoundResolver r(nullptr, nullptr, {"192.168.1.1", "192.168.1.1", "1.1.1.1"}, {"77.88.8.8", "1.1.1.1"}, 53);
  EXPECT_EQ(r.servers(), (std::vector<std::string>{"192.168.1.1", "1.1.1.1", "77.88.8.8"}));
  EXPECT_EQ(*r.route("192.168.1.1"), "192.168.1.1");
  // Routing a listed server to itself used up no turn, so the first stranger still gets the first
  // entry.
  EXPECT_EQ(*r.route("10.8.0.1"), "192.168.1.1");

  BoundResolver none(nullptr, nullptr, {}, {}, 53);
  auto r2 = none.route("10.8.0.1");
  // Must stop here on success, since the next line reads the error.
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), kNoBoundDNS);
}

// The same environment is first left unbound and then bound, which shows that index 0 stands for
// no binding.
TEST(PlatformNet, WithoutAnAdapterNothingIsBound) {
  collect::Snapshot s;
  NetEnv env = newNetEnv(nullptr);
  platformNet(s, env, nullptr);
  EXPECT_FALSE(env.bound);
  EXPECT_EQ(env.dialer.bindIndex, 0u);

  collect::Adapter eth{.Index = 7, .Name = "Ethernet", .Up = true, .DNS = {"192.168.1.1"}};
  platformNet(s, env, &eth);
  EXPECT_TRUE(env.bound);
  EXPECT_EQ(env.dialer.bindIndex, 7u);
  ASSERT_TRUE(env.resolver);
  // The adapter's own server leads, then the Russian and the global fallback in that order.
  EXPECT_EQ(env.resolver->servers(), (std::vector<std::string>{"192.168.1.1", "77.88.8.8", "1.1.1.1"}));
}

TEST(Safe, AFaultGivesTheZeroValue) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a function returning int. The flag is what tells this zero from a real one.
  auto [v, ok] = safe<int>([]() -> int { throw std::out_of_range("index"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
  auto [w, ok2] = safe<int>([] { return 4; });
  EXPECT_TRUE(ok2);
  EXPECT_EQ(w, 4);
}

}  // namespace
}  // namespace doctor::probe
