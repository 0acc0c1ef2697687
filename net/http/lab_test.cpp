// The whole layer against the lab's independent servers, in its sealed network: names through the lab's resolver,
// HTTPS over HTTP/1.1 and HTTP/2, connections kept between requests, each certificate failure, and cancelling a
// hung connect, handshake and read. Runs only where LAB_CA names the lab's authority.
#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/dns/client.hpp"
#include "net/http/client.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Drives the DNS, dialing, TLS and HTTP code together against live servers, and skips every test
// when the authority's file is not named. The fixture reads that file before each test, then hands
// its text to TLS as the trusted roots. Most tests go through a Client built from options(); those
// that need the bare TLS verdict dial and run the handshake themselves. The dial functions point
// back at the fixture's dialer, which in turn looks names up through the fixture's resolver, so
// clients must not outlive the test.
class Lab : public testing::Test {
 protected:
  void SetUp() override {
    // An empty variable counts as unset. A skip raised in SetUp also keeps the test body from
    // running, so the tests can rely on ca_ being filled.
    const char* path = std::getenv("LAB_CA");
    if (!path || !*path) GTEST_SKIP() << "outside the lab (LAB_CA is not set)";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ca_ = text.str();
    // The stream is not checked after opening, so a path that cannot be read shows up here as
    // empty text and fails the test instead of skipping it.
    ASSERT_FALSE(ca_.empty()) << path;
  }

  ClientOptions options(Protocol protocol = Protocol::kAuto) const {
    ClientOptions o{.dial = dialer_.AsDialFunc(), .protocol = protocol};
    o.tls.verifyOptions.rootsPem = ca_;
    return o;
  }

  // Bypasses Client so that the TLS error comes back directly. The host serves both as the address
  // to dial and as the name the certificate must match.
  base::Result<tls::ConnPtr> handshake(const Context& ctx, const std::string& host, uint16_t port) const {
    auto conn = dialer_.AsDialFunc()(ctx, "tcp", net::JoinHostPort(host, port));
    if (!conn) return base::Fail(conn.error());
    tls::ClientConfig config{.serverName = host};
    config.verifyOptions.rootsPem = ca_;
    return tls::Client(ctx, std::move(*conn), config);
  }

  std::string ca_;
  // Must stay declared before dialer_, whose initialiser takes its lookup from this member;
  // members are built in declaration order.
  dns::Client resolver_{{.servers = {"1.1.1.1"}}};
  net::Dialer dialer_{{.lookup = resolver_.AsLookup(), .attemptTimeout = 5s}};
};

TEST_F(Lab, HttpsOverEachProtocol) {
  struct Case {
    const char* url;
    Protocol protocol;
    const char* expected;
  };
  // Under kAuto the HTTPS rows show what was agreed with the server, while the third row holds a
  // server that speaks h2 down to HTTP/1.1. Without TLS, h2 is asked for explicitly: kAuto over
  // plain http is expected to give http/1.1.
  for (const auto& c : std::initializer_list<Case>{
           {"https://h1.orvanta.test/echo", Protocol::kAuto, "http/1.1"},
           {"https://h2.orvanta.test/echo", Protocol::kAuto, "h2"},
           {"https://h2.orvanta.test/echo", Protocol::kHttp1, "http/1.1"},
           {"http://h2c.orvanta.test/echo", Protocol::kHttp2, "h2"},
           {"http://h1.orvanta.test/echo", Protocol::kAuto, "http/1.1"},
       }) {
    auto r = Client(options(c.protocol))
                 .Do(Context::Background().WithTimeout(20s), {.method = "PUT", .url = c.url, .body = "lab body"});
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << c.url;
    EXPECT_EQ(r->protocol, c.expected) << c.url;
    // "lab body" is 8 bytes long, so the echoed length proves that the whole request body arrived.
    EXPECT_NE(r->body.find("\"bodyLength\": 8"), std::string::npos) << c.url << ": " << r->body;
  }
  // The path asks for 200000 bytes with gzip on, and the body must have that full length, so one
  // left compressed would fail.
  auto gz = Client(options()).Do(Context::Background().WithTimeout(20s),
                                 {.url = "https://h1.orvanta.test/bytes/200000?gzip=1"});
  ASSERT_TRUE(gz) << gz.error().Message();
  EXPECT_EQ(gz->body.size(), 200000u);
}

// The lab's servers keep a connection for the next request over each protocol; a client that keeps none dials anew.
TEST_F(Lab, KeptConnectionsCarryTheNextRequest) {
  for (const auto& [url, protocol] : std::initializer_list<std::pair<const char*, Protocol>>{
           {"https://h1.orvanta.test/echo", Protocol::kAuto},
           {"https://h2.orvanta.test/echo", Protocol::kAuto},
           {"http://h2c.orvanta.test/echo", Protocol::kHttp2},
           {"http://h1.orvanta.test/echo", Protocol::kAuto},
       }) {
    for (bool keep : {true, false}) {
      // Declared before the client because the dial wrapper keeps a reference to it.
      std::atomic<int> dials{0};
      ClientOptions o = options(protocol);
      // The capture copies the original dial function before the assignment replaces it; calling
      // o.dial from inside would recurse.
      o.dial = [&dials, inner = o.dial](const Context& ctx, std::string_view network, std::string_view address) {
        ++dials;
        return inner(ctx, network, address);
      };
      if (keep) o.idle = {.keep = 30s, .max = 2};
      Client client(o);
      for (const char* method : {"GET", "POST", "GET"}) {
        auto r = client.Do(Context::Background().WithTimeout(20s), {.method = method, .url = url, .body = "lab"});
        ASSERT_TRUE(r) << url << ": " << r.error().Message();
        EXPECT_EQ(r->status, 200) << url;
      }
      // Three requests one after another: with keeping on, the first dials and the other two reuse
      // its connection, giving 1; with it off each one dials, giving 3.
      EXPECT_EQ(dials, keep ? 1 : 3) << url << (keep ? " kept" : "");
    }
  }
}

TEST_F(Lab, CertificateFailuresAreToldApart) {
  struct Case {
    const char* host;
    uint16_t port;
    // A reference, not a copy, because the reset row is recognised below by the address of its
    // kind.
    const base::ErrorKind& kind;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"wrong-name.orvanta.test", 443, tls::kWrongName},
           {"unknown-ca.orvanta.test", 443, tls::kUnknownIssuer},
           {"expired.orvanta.test", 443, tls::kBadTime},
           {"notyet.orvanta.test", 443, tls::kBadTime},
           {"alert.orvanta.test", 443, tls::kAlert},
           {"plain.orvanta.test", 443, tls::kPlainHttp},
           {"reset.orvanta.test", 443, base::errc::kReset},
       }) {
    auto conn = handshake(Context::Background().WithTimeout(20s), c.host, c.port);
    ASSERT_FALSE(conn) << c.host;
    // Under Wine a reset during the handshake sometimes surfaces as an orderly close.
    bool wineClose = labtest::UnderWine() && &c.kind == &base::errc::kReset &&
                     (conn.error().Is(base::errc::kEof) || conn.error().Is(base::errc::kClosed));
    EXPECT_TRUE(conn.error().Is(c.kind) || wineClose) << c.host << ": " << conn.error().Message();
  }
  // The literal address is also the server name here, so the certificate has to be accepted for an
  // IP address rather than a DNS name.
  auto ip = handshake(Context::Background().WithTimeout(20s), "203.0.113.10", 8443);
  EXPECT_TRUE(ip) << ip.error().Message();
}

// The same verdicts from the system's own trust (the chain engine on Windows), where the lab has made its authority
// one of the system's roots and says so with LAB_CA_TRUSTED.
TEST_F(Lab, SystemRootsJudgeTheChain) {
  if (!std::getenv("LAB_CA_TRUSTED")) GTEST_SKIP() << "the lab's authority is not among the system's roots";
  struct Case {
    const char* host;
    const base::ErrorKind* kind;  // null: trusted
  };
  for (const auto& c : std::initializer_list<Case>{{"h1.orvanta.test", nullptr},
                                                   {"unknown-ca.orvanta.test", &tls::kUnknownIssuer},
                                                   {"expired.orvanta.test", &tls::kBadTime},
                                                   {"wrong-name.orvanta.test", &tls::kWrongName}}) {
    auto conn = dialer_.AsDialFunc()(Context::Background().WithTimeout(20s), "tcp", net::JoinHostPort(c.host, 443));
    ASSERT_TRUE(conn) << c.host;
    // No rootsPem is set, unlike in handshake(), which leaves the verdict to the system's roots.
    auto secured = tls::Client(Context::Background().WithTimeout(20s), std::move(*conn), {.serverName = c.host});
    if (!c.kind) {
      EXPECT_TRUE(secured) << c.host << ": " << secured.error().Message();
      continue;
    }
    ASSERT_FALSE(secured) << c.host;
    EXPECT_TRUE(secured.error().Is(*c.kind)) << c.host << ": " << secured.error().Message();
  }
}

TEST_F(Lab, HungConnectHandshakeAndReadEndAtOnce) {
  // Runs fn under a context that another thread cancels after 300ms. The 2s bound lies well under
  // the dialer's 5s attempt limit and the 20s used elsewhere, so a call that ignored the cancel
  // and waited for a timeout would fail.
  auto timed = [](auto fn) {
    auto ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto result = fn(ctx);
    // The thread uses ctx by reference, so it has to finish before this scope ends, even when fn
    // returns early.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    return result;
  };
  auto connect = timed([&](const Context& ctx) { return dialer_.DialTcp(ctx, "tcp", "203.0.113.20:443"); });
  ASSERT_FALSE(connect);
  EXPECT_TRUE(connect.error().Is(base::errc::kCanceled)) << connect.error().Message();

  auto hs = timed([&](const Context& ctx) { return handshake(ctx, "hang.orvanta.test", 443); });
  ASSERT_FALSE(hs);
  EXPECT_TRUE(hs.error().Is(base::errc::kCanceled)) << hs.error().Message();

  for (const char* url : {"https://h1.orvanta.test/stall", "https://h2.orvanta.test/stall"}) {
    // Start gets its own 20s context; only the reads below run under the one that is cancelled.
    auto started = Client(options()).Start(Context::Background().WithTimeout(20s), {.url = url});
    ASSERT_TRUE(started) << url << ": " << started.error().Message();
    auto read = timed([&](const Context& ctx) -> base::Result<size_t> {
      char buf[4096];
      // Bytes sent before the stall are read and dropped, and the loop is left only through an
      // error, so the cancel must reach a Read that is already waiting.
      while (true) {
        auto n = started->stream->Read(ctx, buf);
        if (!n) return n;
      }
    });
    ASSERT_FALSE(read) << url;
    EXPECT_TRUE(read.error().Is(base::errc::kCanceled)) << url << ": " << read.error().Message();
    // The error must also carry how much was read before it; one without a count becomes 0 and
    // fails.
    EXPECT_GT(BytesReadOf(read.error()).value_or(0), 0u) << url;
  }
}

}  // namespace
}  // namespace http
