// Tests of the own-proxy check: its texts on their own, and the verdicts against an independent proxy of the lab.
#include "core/health/ownproxy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "core/health/testing_test.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace pv = proxyverdict;

// Exercises CheckProxy and its text helpers from the cheapest layer outward: pure parsing and
// wording, then bad input, then scripted loopback sockets, and last real proxy processes that are
// started just inside the lab. Many cases compare the exact Russian detail as well as the verdict,
// so a change of wording shows up here. The process-backed tests share one order: write a config
// to a scratch directory, start the proxy, poll its ports until they accept, run the checks, then
// kill it.
TEST(OwnProxyCheck, TraceAndTimeTexts) {
  // Lines with other keys, such as fl=1, are skipped.
  EXPECT_EQ(ParseTrace("fl=1\nip=203.0.113.5\nloc=NL\n"), (std::pair<std::string, std::string>{"203.0.113.5", "NL"}));
  // The address comes back in lower case, but a lower-case country code is dropped instead of
  // being raised to "NL".
  EXPECT_EQ(ParseTrace("ip=2001:DB8::1\nloc=nl\n"), (std::pair<std::string, std::string>{"2001:db8::1", ""}));
  EXPECT_EQ(ParseTrace("ip=x\nloc=XX1\n"), (std::pair<std::string, std::string>{"", ""}));
  // Part of a second still reads as 1 s, so a detail does not claim a wait of 0 s.
  EXPECT_EQ(SlowDetail("прокси не ответил", 400ms), "прокси не ответил за 1 с");
  EXPECT_EQ(SlowDetail("прокси не ответил", 12s), "прокси не ответил за 12 с");
}

// The first four rows break the target and leave the trace URL empty. The last row has a good
// target, so its error can come from nothing but the URL. Type is matched by case: "SOCKS5" fails
// where "socks5" passes. " [] " is a host that is empty once spaces and brackets are gone.
TEST(OwnProxyCheck, BadDataBeforeAnyConnection) {
  const struct {
    ProxyTarget target;
    std::string trace;
    const char* detail;
  } cases[] = {
      {{.Type = "SOCKS5", .Host = "192.0.2.7", .Port = 1080}, "", "неверные данные прокси"},
      {{.Type = "socks5", .Host = " [] ", .Port = 1080}, "", "неверные данные прокси"},
      {{.Type = "http", .Host = "192.0.2.7", .Port = 0}, "", "неверные данные прокси"},
      {{.Type = "socks5", .Host = "2001:db8::1", .Port = 1080}, "", "адрес прокси не IPv4"},
      {{.Type = "socks5", .Host = "192.0.2.7", .Port = 1080}, "ftp://x/", "неверный адрес проверки"},
  };
  for (const auto& c : cases) {
    auto r = CheckProxy(base::Context::Background(), {.TraceURL = c.trace}, c.target);
    EXPECT_EQ(r.Verdict, pv::kError) << c.detail;
    EXPECT_EQ(r.Detail, c.detail);
  }
}

TEST(OwnProxyCheck, ClosedPortAndMappedAddress) {
  // The script server is gone at the end of the inner block, which leaves a port number that was
  // just free and has no listener. The address is copied out because the port is needed after
  // that.
  std::string closed;
  {
    testing_peer::ScriptServer gone([](const base::Context&, base::Stream&) {});
    closed = gone.Address();
  }
  int port = std::stoi(closed.substr(closed.rfind(':') + 1));
  // The bracketed, IPv4-mapped form has to be unwrapped to 127.0.0.1. A refusal by the port,
  // rather than the "not IPv4" error, shows that it was.
  auto r = CheckProxy(base::Context::Background(), {}, {.Type = "socks5", .Host = "[::ffff:127.0.0.1]", .Port = port});
  EXPECT_EQ(r.Verdict, pv::kTCP);
  EXPECT_EQ(r.Detail, "прокси отклонил соединение: на этом порту никто не слушает");
}

// A SOCKS5 proxy that connects at once, and a far side that then never says a word of TLS: the check names the site
// with the trace step's own limit, well before the caller's runs out.
TEST(OwnProxyCheck, ASiteThatStallsInTLSTimesOutUnderTheTraceLimit) {
  testing_peer::ScriptServer proxy([](const base::Context& ctx, base::Stream& c) {
    using testing_peer::readN;
    // The greeting is three bytes because the target has no login: version, a count of one, one
    // method. The explicit length 2 matters, since a plain C string would end at the zero byte.
    if (readN(ctx, c, 3).empty() || !c.Write(ctx, std::string("\x05\x00", 2))) return;
    std::string head = readN(ctx, c, 5);  // 5 1 0 3 and the name's length
    // What remains is the name and two port bytes: for trace.orvanta.test, 18 + 2 = 20. The cast
    // keeps a length above 127 from turning negative where char is signed.
    if (head.size() != 5 || readN(ctx, c, static_cast<uint8_t>(head[4]) + 2u).empty()) return;
    if (!c.Write(ctx, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10))) return;
    std::array<char, 4096> hello;
    // Swallows the TLS hello and keeps the script running, so the client meets silence and not a
    // closed connection.
    while (c.Read(ctx, hello)) {
    }
  });
  const std::string at = proxy.Address();
  const ProxyTarget target{.Type = "socks5", .Host = "127.0.0.1", .Port = std::stoi(at.substr(at.rfind(':') + 1))};
  // The limits are 1 s, 2 s and the caller's 6 s, all different, so the 2 s in the expected detail
  // shows which wait ran out.
  const ProxyCheck check{.TraceURL = "https://trace.orvanta.test/cdn-cgi/trace", .Timeout = 1s, .ConnectTimeout = 2s};

  auto r = CheckProxy(base::Context::Background().WithTimeout(6s), check, target);
  EXPECT_EQ(r.Verdict, pv::kTimeout);
  EXPECT_EQ(r.Detail, "сайт через прокси не ответил за 2 с");
}

// Debian's v2ray as the user's proxy: SOCKS5 and HTTP with a login, and SOCKS5 without one.
class OwnProxyLab : public testing::Test {
 protected:
  void SetUp() override {
    if (!labtest::InLab()) GTEST_SKIP() << "outside the lab";
    if (labtest::UnderWine() || !files::Exists("/usr/bin/v2ray")) GTEST_SKIP() << "the independent proxy runs natively";
    auto path = scratch / "v2ray.json";
    ASSERT_TRUE(files::WriteFile(path, R"({"inbounds":[
      {"port":21300,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}},
      {"port":21301,"listen":"127.0.0.1","protocol":"http","settings":{"accounts":[{"user":"u","pass":"p"}]}},
      {"port":21302,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"noauth"}}],
      "outbounds":[{"protocol":"freedom"}]})"));
    auto p = proc::Process::Start({.program = "/usr/bin/v2ray", .args = {"-config", path}});
    ASSERT_TRUE(p) << p.error().Message();
    proxy = *p;
    // Each port gets up to 20 s to open. A port that stays shut is not reported here; the checks
    // that use it fail later.
    for (int port : {21300, 21301, 21302}) {
      auto address = *net::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
      for (auto ctx = base::Context::Background().WithTimeout(20s); !ctx.Ended(); std::this_thread::sleep_for(20ms)) {
        if (net::ConnectTcp(ctx, address)) break;
      }
    }
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no process was stored.
    if (proxy) (void)proxy->Kill();
  }
  // Reads the fixture's check at the time of the call, so a test can alter it between runs. The
  // context has no deadline, which leaves the check's own limits in charge.
  ProxyResult run(ProxyTarget t) {
    t.Host = "127.0.0.1";
    return CheckProxy(base::Context::Background(), check, t);
  }

  ProxyCheck check{.TraceURL = "https://h1.orvanta.test/echo", .Timeout = 3s};
  // Declared before the process handle, so it is destroyed after it.
  labtest::Scratch scratch{"orv-ownproxy-"};
  std::optional<proc::Process> proxy;
};

TEST_F(OwnProxyLab, VerdictsTellTheFaultApart) {
  auto socks = run({.Type = "socks5", .Port = 21300, .User = "u", .Pass = "p"});
  EXPECT_EQ(socks.Verdict, pv::kOk) << socks.Detail;
  EXPECT_GT(socks.Ms, 0);
  auto http = run({.Type = "http", .Port = 21301, .User = "u", .Pass = "p"});
  EXPECT_EQ(http.Verdict, pv::kOk) << http.Detail;

  auto wrongPassword = run({.Type = "socks5", .Port = 21300, .User = "u", .Pass = "wrong"});
  EXPECT_EQ(wrongPassword.Verdict, pv::kAuth) << wrongPassword.Detail;
  auto wrongHttpPassword = run({.Type = "http", .Port = 21301, .User = "u", .Pass = "wrong"});
  EXPECT_EQ(wrongHttpPassword.Verdict, pv::kAuth) << wrongHttpPassword.Detail;
  EXPECT_EQ(wrongHttpPassword.Detail, "прокси не принял логин или пароль (HTTP 407)");
  // Without a login the verdict is again kAuth, and NeedAuth tells "asks for a login" from
  // "refused this one".
  auto noLogin = run({.Type = "http", .Port = 21301});
  EXPECT_EQ(noLogin.Verdict, pv::kAuth);
  EXPECT_TRUE(noLogin.NeedAuth);
  auto socksNoLogin = run({.Type = "socks5", .Port = 21300});
  EXPECT_EQ(socksNoLogin.Verdict, pv::kAuth);
  EXPECT_TRUE(socksNoLogin.NeedAuth);
  EXPECT_EQ(socksNoLogin.Detail, "прокси просит логин и пароль");

  // This HTTP proxy waits for a request line in silence: the greeting's time-out names the SOCKS5 step.
  auto wrongType = run({.Type = "socks5", .Port = 21301, .User = "u", .Pass = "p"});
  EXPECT_EQ(wrongType.Verdict, pv::kTimeout) << wrongType.Detail;
  EXPECT_EQ(wrongType.Detail, "прокси не ответил на приветствие SOCKS5 за 3 с");
  auto httpOnSocks = run({.Type = "http", .Port = 21302});
  EXPECT_EQ(httpOnSocks.Verdict, pv::kProtocol) << httpOnSocks.Detail;

  // Port 21309 is not among the inbounds that SetUp configures.
  auto closed = run({.Type = "socks5", .Port = 21309});
  EXPECT_EQ(closed.Verdict, pv::kTCP);
  EXPECT_EQ(closed.Detail, "прокси отклонил соединение: на этом порту никто не слушает");

  // Changes the shared check for later runs, so it belongs at the end. A quick check still gives
  // ok but brings no IP.
  check.Quick = true;
  auto quick = run({.Type = "socks5", .Port = 21302});
  EXPECT_EQ(quick.Verdict, pv::kOk) << quick.Detail;
  EXPECT_TRUE(quick.IP.empty());
}

// Both targets: the lab's stand-in core as a SOCKS5 proxy with a login.
TEST(OwnProxyCheck, StandInCoreAsTheProxy) {
  if (!labtest::InLab()) GTEST_SKIP() << "outside the lab";
  labtest::Scratch scratch{"orv-ownproxy-"};
  auto path = scratch / "core.json";
  ASSERT_TRUE(files::WriteFile(path, R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":21310,
    "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}}],"outbounds":[{"protocol":"freedom"}]})"));
  // The core is looked up beside the test binary, and the test's own suffix decides whether the
  // name needs ".exe".
  auto self = *files::ModulePath();
  auto core =
      proc::Process::Start({.program = files::Join(files::DirName(self), self.ends_with(".exe") ? "xray.exe" : "xray"),
                            .args = {"run", "-c", path}});
  ASSERT_TRUE(core) << core.error().Message();
  auto address = *net::Endpoint::Parse("127.0.0.1:21310");
  for (auto ctx = base::Context::Background().WithTimeout(20s); !ctx.Ended(); std::this_thread::sleep_for(20ms)) {
    if (net::ConnectTcp(ctx, address)) break;
  }
  ProxyCheck check{.TraceURL = "https://h1.orvanta.test/echo", .Timeout = 3s};
  auto working = CheckProxy(base::Context::Background(), check,
                            {.Type = "socks5", .Host = "127.0.0.1", .Port = 21310, .User = "u", .Pass = "p"});
  // EXPECT, not ASSERT, from here on: a failed check must still reach the Kill below.
  EXPECT_EQ(working.Verdict, pv::kOk) << working.Detail;
  auto wrong = CheckProxy(base::Context::Background(), check,
                          {.Type = "socks5", .Host = "127.0.0.1", .Port = 21310, .User = "u", .Pass = "x"});
  EXPECT_EQ(wrong.Verdict, pv::kAuth) << wrong.Detail;
  (void)core->Kill();
}

}  // namespace
}  // namespace health
