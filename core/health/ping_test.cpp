// Tests of the TCP ping with dial and look-up functions that play the network.
#include "core/health/ping.hpp"

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "core/health/testing_test.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/dns/client.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace win = base::win;

// Drives TCPPing with functions that play dialer and DNS, and with a loopback ScriptServer where a
// real listener or a just-closed port is needed. The look-up built here returns a fixed list for a
// name but echoes a literal address, because the ping looks up the chosen address again before
// each connect. Verdicts and exact details are checked together.
net::LookupFunc answers(const std::vector<std::string>& ips) {
  return [ips](const base::Context&, std::string_view host) -> base::Result<std::vector<net::IpAddress>> {
    if (net::IpAddress::Parse(host)) return std::vector<net::IpAddress>{*net::IpAddress::Parse(host)};
    std::vector<net::IpAddress> out;
    out.reserve(ips.size());
    for (const auto& ip : ips) out.push_back(*net::IpAddress::Parse(ip));
    return out;
  };
}

// Each row must be settled before dialling, so the dial function itself fails the test if it is
// called. Tries 0 and an empty limit also pass through the defaults.
TEST(TCPPing, InputAndNames) {
  const auto ctx = base::Context::Background();
  const struct {
    std::string host;
    int port;
    net::LookupFunc lookup;
    const char* detail;
  } cases[] = {
      {"", 443, nullptr, "неверный адрес сервера"},
      {"a.test", 0, nullptr, "неверный адрес сервера"},
      {"a.test", 70000, nullptr, "неверный адрес сервера"},
      {"2001:db8::1", 443, nullptr, "TCP не проверить: адрес не IPv4"},
      {"a.test", 443, answers({"2001:db8::5"}), "TCP не проверить: у имени нет IPv4-адресов"},
      {"a.test", 443, answers({}), "TCP не проверить: имя сервера не найдено (нет адресов)"},
  };
  for (const auto& c : cases) {
    auto r = TCPPing(ctx,
                     [](const base::Context&, std::string_view, std::string_view) -> base::Result<base::StreamPtr> {
                       ADD_FAILURE() << "no connect expected";
                       return base::Fail("x");
                     },
                     c.lookup, c.host, c.port, 0, {});
    EXPECT_EQ(r.Verdict, verdict::kError) << c.host;
    EXPECT_EQ(r.Detail, c.detail) << c.host;
  }
}

TEST(TCPPing, MeasuresAgainstARealListener) {
  testing_peer::ScriptServer server([](const base::Context&, base::Stream&) {});
  const std::string address = server.Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  auto r = TCPPing(base::Context::Background(), nullptr, answers({"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}),
                   "server.test", port, 3, {});
  EXPECT_EQ(r.Verdict, verdict::kOk) << r.Detail;
  EXPECT_EQ(r.Detail, "TCP: 3 из 3 соединений");
  EXPECT_GE(r.TCPms, 1);
}

TEST(TCPPing, FailuresAndTheirVerdicts) {
  std::string closed;
  {
    testing_peer::ScriptServer gone([](const base::Context&, base::Stream&) {});
    closed = gone.Address();
  }
  const int port = std::stoi(closed.substr(closed.rfind(':') + 1));
  // A literal address needs no look-up, hence the second null.
  auto refused = TCPPing(base::Context::Background(), nullptr, nullptr, "127.0.0.1", port, 3, {});
  EXPECT_EQ(refused.Verdict, verdict::kTCP);
  EXPECT_EQ(refused.Detail, "TCP: соединение отклонено");

  // Silent servers on both addresses: one try walks both, and the ping ends with the limit.
  std::vector<std::string> asked;
  auto silent = [&](const base::Context& ctx, std::string_view, std::string_view a) -> base::Result<base::StreamPtr> {
    asked.emplace_back(a);
    // Blocks until the per-try context ends, which is what makes connectOnce report its own
    // time-out.
    ctx.Done().Wait();
    return base::Fail(ctx.Err().error());
  };
  auto timedOut =
      TCPPing(base::Context::Background(), silent, answers({"192.0.2.1", "192.0.2.2"}), "s.test", 443, 3, 120ms);
  EXPECT_EQ(timedOut.Verdict, verdict::kTCP);
  // The limit is 120 ms, but the detail shows it rounded to tenths of a second.
  EXPECT_EQ(timedOut.Detail, "TCP: нет ответа за 100ms");
  // Two dials in spite of tries = 3: once no address has answered, the remaining tries are
  // dropped.
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:443"}));

  // A local fault ends the ping at the first attempt.
  int calls = 0;
  auto unbound = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::StreamPtr> {
    ++calls;
    return base::Fail(base::Error("directdial: привязка к адаптеру", netx::kLocalFault));
  };
  auto local = TCPPing(base::Context::Background(), unbound, answers({"192.0.2.1", "192.0.2.2"}), "s.test", 443, 3, {});
  EXPECT_EQ(local.Verdict, verdict::kError);
  EXPECT_EQ(local.Detail, "TCP не проверить: нет физического сетевого адаптера");
  // The second address is not dialled, since a missing adapter would fail it the same way.
  EXPECT_EQ(calls, 1);
}

TEST(TCPPing, MedianOfTimes) {
  EXPECT_EQ(Median({40, 60, 50}), 50);
  // (40 + 61) / 2 is 50 in whole numbers; the next case shows 0 raised to 1.
  EXPECT_EQ(Median({40, 61}), 50);
  EXPECT_EQ(Median({0}), 1);
}

}  // namespace
}  // namespace health
