// TLS against our own loopback peer: the good path, each certificate failure, alerts, plain HTTP, and cancelling
// a handshake that gets no answer.
#include "net/tls/tls.hpp"

#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"

#include <functional>
#include <thread>

#include "net/socket.hpp"
#include "net/tls/testpki.hpp"

namespace tls {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Runs the client against peers on loopback TCP and checks the kind of error that each failure
// gives. pki() makes the certificates, a Peer accepts one connection and hands it to a function on
// its own thread, and echoServer and trusting build the usual two ends. Tests that need a peer
// which does not speak TLS pass Peer a function of their own. As a Peer serves a single
// connection, a test needs a new one for each handshake.
struct Pki {
  KeyPair ca, otherCa, good, expired, notYet;
};

// Built on the first call and then shared by the tests. The validity spans are relative to that
// first call: `expired` ran from 48 to 24 hours before it, and `notYet` begins 24 hours after it.
const Pki& pki() {
  static const Pki p = [] {
    auto now = std::chrono::system_clock::now();
    Pki p;
    p.ca = MakeTestCa("Test Root").value();
    p.otherCa = MakeTestCa("Stranger Root").value();
    p.good = IssueTestLeaf(p.ca, {{"good.test", "127.0.0.1"}, now - 1h, now + 24h}).value();
    p.expired = IssueTestLeaf(p.ca, {{"good.test"}, now - 48h, now - 24h}).value();
    p.notYet = IssueTestLeaf(p.ca, {{"good.test"}, now + 24h, now + 48h}).value();
    return p;
  }();
  return p;
}

// One connection on a loopback port, served by `serve` on its own thread.
class Peer {
 public:
  explicit Peer(std::function<void(base::StreamPtr)> serve) {
    // Port 0 lets the system pick a free port, which Dial() reads back from the listener. The
    // listener must be in place before the thread starts, because the thread uses it at once.
    listener_ = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto conn = listener_->Accept(Context::Background());
      if (conn) serve(std::move(*conn));
    });
  }
  // The join waits for `serve` to return, so a serving function must come to an end by itself.
  // Closing the listener comes first, for a thread that is still in Accept because nobody dialled.
  ~Peer() {
    listener_->Close();
    thread_.join();
  }
  base::StreamPtr Dial() { return net::ConnectTcp(Context::Background(), listener_->LocalEndpoint()).value(); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// A TLS server that answers one line with itself.
std::function<void(base::StreamPtr)> echoServer(const KeyPair& leaf, ServerConfig config = {}) {
  config.certificatePem = leaf.certificatePem;
  config.keyPem = leaf.keyPem;
  // The configuration is captured by value, so the function may outlive the arguments it was built
  // from.
  return [config](base::StreamPtr raw) {
    auto conn = Server(Context::Background().WithTimeout(10s), std::move(raw), config);
    if (!conn) return;
    char buf[256];
    auto n = (*conn)->Read(Context::Background().WithTimeout(10s), buf);
    if (n) (void)(*conn)->Write(Context::Background(), std::string_view(buf, *n));
    (void)(*conn)->CloseWrite();
    // Reads on until the client has finished, because closing a socket with unread data can cause
    // a reset that costs the client its reply. The limits are 64 KiB and ten seconds.
    auto rest = base::ReadAll(Context::Background().WithTimeout(10s), **conn, 1 << 16);
  };
}

ClientConfig trusting(std::string name, std::vector<std::string> alpn = {}) {
  ClientConfig c{.serverName = std::move(name), .alpn = std::move(alpn)};
  // verifyOptions.name stays empty, so the name checked is serverName.
  c.verifyOptions.rootsPem = pki().ca.certificatePem;
  return c;
}

TEST(Tls, HandshakesNegotiatesAlpnAndCarriesData) {
  Peer peer(echoServer(pki().good, {.alpn = {"h2", "http/1.1"}}));
  auto ctx = Context::Background().WithTimeout(10s);
  // The client lists the protocols in the opposite order to the server, so the result shows whose
  // preference counted.
  auto conn = Client(ctx, peer.Dial(), trusting("good.test", {"http/1.1", "h2"}));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Alpn(), "h2");  // the server's preference
  EXPECT_TRUE((*conn)->Version() == "TLSv1.3" || (*conn)->Version() == "TLSv1.2");
  // The server's PEM holds the leaf alone; the root is not sent and comes from the client's own
  // options.
  EXPECT_EQ((*conn)->PeerChain().size(), 1u);
  ASSERT_TRUE((*conn)->Write(ctx, "ping"));
  ASSERT_TRUE((*conn)->CloseWrite());
  auto back = base::ReadAll(ctx, **conn, 1024);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "ping");
}

// A reader blocked on the transport must not hold up a writer on another thread.
TEST(Tls, WritesWhileAnotherThreadReads) {
  Peer peer(echoServer(pki().good));
  auto ctx = Context::Background().WithTimeout(5s);
  auto conn = Client(ctx, peer.Dial(), trusting("good.test"));
  ASSERT_TRUE(conn) << conn.error().Message();
  base::Result<size_t> got = 0;
  char buf[16];
  std::thread reader([&] { got = (*conn)->Read(ctx, buf); });
  // Gives the reader time to block. The peer sends no data before it has received some, so if the
  // write had to wait for the read, neither would move until the five-second deadline.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*conn)->Write(ctx, "late"));
  // `got` and `buf` belong to the reader thread until this join.
  reader.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string_view(buf, *got), "late");
}

TEST(Tls, CertificateFailuresAreToldApart) {
  struct Case {
    const char* name;
    const KeyPair* leaf;
    std::string serverName;
    std::string roots;
    const base::ErrorKind& kind;
  };
  const Pki& p = pki();
  // The last case uses a leaf that is expired as well as lacking the address. It expects
  // kWrongName, which pins the order in VerifyChain: the name is checked before the dates.
  for (const auto& c : std::initializer_list<Case>{
           {"wrong name", &p.good, "other.test", p.ca.certificatePem, kWrongName},
           {"unknown issuer", &p.good, "good.test", p.otherCa.certificatePem, kUnknownIssuer},
           {"expired", &p.expired, "good.test", p.ca.certificatePem, kBadTime},
           {"not yet valid", &p.notYet, "good.test", p.ca.certificatePem, kBadTime},
           {"IP not named", &p.expired, "127.0.0.1", p.ca.certificatePem, kWrongName},
       }) {
    for (Verify mode : {Verify::kDuringHandshake, Verify::kAfterHandshake}) {
      Peer peer(echoServer(*c.leaf));
      ClientConfig config{.serverName = c.serverName, .verify = mode};
      config.verifyOptions.rootsPem = c.roots;
      auto conn = Client(Context::Background().WithTimeout(10s), peer.Dial(), config);
      // The verdict comes from the failed handshake in one mode and from the open connection in
      // the other; both must have the same kind.
      base::Status verdict = conn ? (*conn)->Verification() : base::Status(base::Fail(conn.error()));
      EXPECT_EQ(bool(conn), mode == Verify::kAfterHandshake) << c.name;
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_TRUE(verdict.error().Is(c.kind)) << c.name << ": " << verdict.error().Message();
      EXPECT_TRUE(verdict.error().Is(kCertificate)) << c.name;
    }
  }
}

TEST(Tls, IpAddressLeafAndChosenTimeVerify) {
  Peer peer(echoServer(pki().good));
  auto conn = Client(Context::Background().WithTimeout(10s), peer.Dial(), trusting("127.0.0.1"));
  ASSERT_TRUE(conn) << conn.error().Message();

  // An expired certificate passes at a moment within its validity, and fails now.
  auto now = std::chrono::system_clock::now();
  Peer old(echoServer(pki().expired));
  // With kNone the handshake completes despite the expired leaf, which leaves its chain to be
  // checked by hand at different times below.
  auto late =
      Client(Context::Background().WithTimeout(10s), old.Dial(), {.serverName = "good.test", .verify = Verify::kNone});
  ASSERT_TRUE(late) << late.error().Message();
  // 36 hours ago lies inside the leaf's span of 48 to 24 hours ago.
  VerifyOptions options{.name = "good.test", .at = now - 36h, .rootsPem = pki().ca.certificatePem};
  EXPECT_TRUE(VerifyChain((*late)->PeerChain(), options));
  options.at = now;
  EXPECT_TRUE(VerifyChain((*late)->PeerChain(), options).error().Is(kBadTime));
  EXPECT_TRUE(VerifyChain({}, options).error().Is(kBadCertificate));
  // The system's roots (the chain engine on Windows, Debian's folder natively) do not know our throw-away CA.
  auto system = VerifyChain((*late)->PeerChain(), {.name = "good.test", .at = now - 36h});
  ASSERT_FALSE(system);
  EXPECT_TRUE(system.error().Is(kUnknownIssuer)) << system.error().Message();
  EXPECT_TRUE(VerifyChain({"not a certificate"}, options).error().Is(kBadCertificate));
}

TEST(Tls, ReceivedAlertCarriesItsCode) {
  // The server offers only h2 and the client only http/1.1, so with requireAlpn the server must
  // refuse.
  Peer peer(echoServer(pki().good, {.alpn = {"h2"}, .requireAlpn = true}));
  auto conn = Client(Context::Background().WithTimeout(10s), peer.Dial(), trusting("good.test", {"http/1.1"}));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(kAlert)) << conn.error().Message();
  EXPECT_EQ(AlertCode(conn.error()), 120);  // no_application_protocol
}

TEST(Tls, PlainHttpAndResetAreToldApart) {
  Peer plain([](base::StreamPtr s) {
    char buf[512];
    (void)s->Read(Context::Background(), buf);
    (void)s->Write(Context::Background(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    (void)s->CloseWrite();
  });
  auto conn = Client(Context::Background().WithTimeout(10s), plain.Dial(), trusting("good.test"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(kPlainHttp)) << conn.error().Message();

  // Closing with the ClientHello unread makes the kernel answer with a reset.
  Peer resetting([](base::StreamPtr s) {
    // One byte shows that the ClientHello has begun to arrive; the remainder stays unread when the
    // socket closes.
    char one;
    (void)s->Read(Context::Background(), std::span<char>(&one, 1));
    s->Close();
  });
  auto reset = Client(Context::Background().WithTimeout(10s), resetting.Dial(), trusting("good.test"));
  ASSERT_FALSE(reset);
  // Under Wine a reset during the handshake sometimes surfaces as an orderly close.
  bool closed = reset.error().Is(base::errc::kEof) || reset.error().Is(base::errc::kClosed);
  EXPECT_TRUE(reset.error().Is(base::errc::kReset) || (labtest::UnderWine() && closed)) << reset.error().Message();
}

TEST(Tls, HungHandshakeEndsWithTheContext) {
  // Declared before the peer, so it outlives the thread that waits on it.
  base::Signal release;
  Peer silent([&](base::StreamPtr) { release.Wait(); });
  auto ctx = Context::Background().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto conn = Client(ctx, silent.Dial(), trusting("good.test"));
  // Must come before the assertions: a failed ASSERT returns from the test, and Peer's destructor
  // would then join a thread still waiting for this signal.
  release.Fire();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::errc::kDeadline)) << conn.error().Message();
  // Far above the 100 ms deadline to allow for a slow machine, yet low enough to show that the
  // handshake did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace tls
