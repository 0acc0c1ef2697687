// The DNS wire format against malformed input, and the stub client against a scripted loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "net/dns/client.hpp"
#include "net/dns/message.hpp"

namespace dns {
namespace {

using namespace std::chrono_literals;
using base::Context;

// A response to `query`: its header and question, then the given answer records (each after a pointer to the
// question's name).
std::string respond(std::string_view query, uint16_t flags, const std::vector<std::pair<Type, std::string>>& answers,
                    int idDelta = 0) {
  // value() needs a query that decodes. An idDelta other than zero gives a reply whose id doesn't
  // match the query.
  auto q = Decode(query).value();
  std::string out;
  auto put16 = [&](uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  };
  put16(static_cast<uint16_t>(q.id + idDelta));
  put16(flags);
  // The four counts that end the 12-byte header: one question, the given answers, no authority and
  // no additional records.
  put16(1);
  put16(static_cast<uint16_t>(answers.size()));
  put16(0);
  put16(0);
  // The name starts right after the header and ends at its zero byte. For "a.test" it takes 8
  // bytes with the zero at offset 19, so 19 + 5 - 12 = 12 bytes are copied. Whatever follows the
  // question in the query is left out, as the zero counts require.
  size_t nameEnd = query.find('\0', 12);
  out.append(query.substr(12, nameEnd + 5 - 12));  // the name and its type and class
  for (const auto& [type, data] : answers) {
    // The two top bits mark a compression pointer and the rest is an offset: 0xc00c points to byte
    // 12, where the question's name begins.
    put16(0xc00c);
    put16(static_cast<uint16_t>(type));
    put16(1);
    // The TTL is 32 bits wide, written as two halves, 0 and 60: sixty seconds.
    put16(0);
    put16(60);
    put16(static_cast<uint16_t>(data.size()));
    out += data;
  }
  return out;
}

// Response (0x8000), recursion desired (0x0100) and recursion available (0x0080), with code 0.
// Tests add 0x0200 for truncation or 3 for a name that doesn't exist.
constexpr uint16_t kAnswer = 0x8180;

// A UDP server on loopback answering each query through `script` (an empty reply sends nothing).
class FakeServer {
 public:
  explicit FakeServer(std::function<std::vector<std::string>(std::string_view)> script) {
    // Port 0 lets the system choose a free one, which Address() then reports. The socket is bound
    // before the thread starts, so a query sent early waits in the socket's queue.
    socket_ = net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    thread_ = std::thread([this, script = std::move(script)] {
      char buf[2048];
      while (true) {
        auto got = socket_->ReceiveFrom(ctx_, buf);
        if (!got) return;
        // Counted before the reply is sent, so a client that has its answer also sees the query in
        // the count.
        ++queries;
        for (const auto& reply : script(std::string_view(buf, got->size)))
          (void)socket_->SendTo(ctx_, got->from, reply);
      }
    });
  }
  ~FakeServer() {
    // The thread spends its time blocked in ReceiveFrom; without the cancel, join would wait
    // forever. Joining here also ends the thread's use of ctx_ and socket_ before they are
    // destroyed.
    ctx_.Cancel();
    thread_.join();
  }
  std::string Address() const { return socket_->LocalEndpoint().ToString(); }
  std::atomic<int> queries{0};

 private:
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<net::UdpSocket> socket_;
  std::thread thread_;
};

TEST(Message, QueryRoundTripsAndNamesAreChecked) {
  // Encoding normalizes the name: upper case is lowered and the final dot dropped, as the decoded
  // question shows.
  auto q = EncodeQuery(0x1234, "WWW.Example.test.", Type::kAaaa);
  ASSERT_TRUE(q);
  auto m = Decode(*q);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"www.example.test", Type::kAaaa, 1}));
  // In order: an empty name, the root alone, an empty label, a space, and a label of 64 characters
  // where DNS allows 63.
  for (const std::string& bad :
       {std::string(), std::string("."), std::string("a..b"), std::string("a b.test"), std::string(64, 'a')}) {
    EXPECT_FALSE(EncodeQuery(1, bad, Type::kA)) << bad;
  }
}

TEST(Message, MalformedAnswersAreErrors) {
  std::string query = EncodeQuery(7, "a.test", Type::kA).value();
  // The explicit length 4 is needed because the address holds zero bytes, at which a plain C
  // string would end.
  std::string good = respond(query, kAnswer, {{Type::kA, std::string("\x0a\x00\x00\x01", 4)}});
  ASSERT_TRUE(Decode(good));
  EXPECT_EQ(Decode(good)->answers.at(0).address, net::IpAddress::V4(10, 0, 0, 1));

  std::string selfPointer = good;
  // Offset 12 now holds a pointer to offset 12, so a decoder that follows pointers without a limit
  // would not return.
  selfPointer[12] = '\xc0';  // the question's name points at itself
  selfPointer[13] = '\x0c';
  std::string shortA = respond(query, kAnswer, {{Type::kA, "\x01\x02"}});
  // The length byte promises five characters, but only two follow in the record.
  std::string badTxt = respond(query, kAnswer, {{Type::kTxt, "\x05hi"}});
  for (const auto& [name, wire] : std::initializer_list<std::pair<const char*, std::string>>{
           {"header only in part", good.substr(0, 5)},
           {"record cut short", good.substr(0, good.size() - 2)},
           {"pointer loop", selfPointer},
           {"A of two bytes", shortA},
           {"TXT string past its record", badTxt},
       }) {
    auto m = Decode(wire);
    ASSERT_FALSE(m) << name;
    EXPECT_TRUE(m.error().Is(base::errc::kProtocol)) << name;
  }
  // Every prefix of a good answer, and a few thousand corruptions of it, are refused or read: never a crash.
  for (size_t n = 0; n < good.size(); ++n) (void)Decode(good.substr(0, n));
  // The fixed seed makes every run try the same corruptions, so a failure can be repeated. Up to
  // three bytes change per round, fewer when the same position is drawn twice.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string bent = good;
    for (int k = 0; k < 3; ++k) bent[rng() % bent.size()] = static_cast<char>(rng());
    (void)Decode(bent);
  }
}

TEST(Client, IgnoresForgeriesAndFallsBackToTcpOnTruncation) {
  // Declared before the servers because their scripts hold it by reference and run until the
  // servers are destroyed.
  std::string a1("\x0a\x00\x00\x01", 4);
  FakeServer server([&](std::string_view q) {
    // Both replies come from one query: the client passes over the first for its id and reads the
    // second in the same receive loop.
    return std::vector<std::string>{respond(q, kAnswer, {{Type::kA, a1}}, 1),  // a wrong id first
                                    respond(q, kAnswer, {{Type::kA, a1}})};
  });
  Client client({.servers = {server.Address()}});
  auto ips = client.LookupIp(Context::Background().WithTimeout(5s), "a.test", true, false);
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ(*ips, std::vector<net::IpAddress>{net::IpAddress::V4(10, 0, 0, 1)});

  // Truncated over UDP: the same question is asked again over the TCP dial function.
  FakeServer truncating([&](std::string_view q) { return std::vector<std::string>{respond(q, kAnswer | 0x0200, {})}; });
  std::atomic<int> tcpDials{0};
  // With one server and one attempt, a failed exchange isn't repeated, so exactly one TCP dial is
  // expected below.
  Client viaTcp({.servers = {truncating.Address()},
                 .dialTcp = [&](const Context&, std::string_view, std::string_view) -> base::Result<base::StreamPtr> {
                   ++tcpDials;
                   return base::Fail("TCP недоступен", base::errc::kRefused);
                 },
                 .attempts = 1});
  // And answered over TCP: the length-prefixed exchange, checked like any answer.
  auto tcp = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
  std::thread tcpServer([&] {
    // The time limit also bounds Accept, so if the client never connects, this thread still ends
    // and the join below returns.
    auto ctx = Context::Background().WithTimeout(5s);
    auto conn = tcp->Accept(ctx);
    if (!conn) return;
    char len[2];
    if (!base::ReadFull(ctx, **conn, len)) return;
    std::string q(static_cast<size_t>(static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1])), '\0');
    if (!base::ReadFull(ctx, **conn, q)) return;
    std::string a = respond(q, kAnswer, {{Type::kA, a1}});
    (void)(*conn)->Write(ctx, std::string{static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xff)} + a);
  });
  net::Dialer direct({});
  Client fallback(
      {.servers = {truncating.Address()},
       .dialTcp = [&](const Context& ctx, std::string_view, std::string_view) -> base::Result<base::StreamPtr> {
         // The address asked for is ignored: the UDP part goes to the truncating server, while TCP
         // is led to the listener on its own port.
         return direct.AsDialFunc()(ctx, "tcp", tcp->LocalEndpoint().ToString());
       }});
  auto viaStream = fallback.LookupIp(Context::Background().WithTimeout(5s), "a.test", true, false);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  tcpServer.join();
  ASSERT_TRUE(viaStream) << viaStream.error().Message();
  EXPECT_EQ(viaStream->at(0), net::IpAddress::V4(10, 0, 0, 1));

  auto t = viaTcp.Query(Context::Background().WithTimeout(5s), "a.test", Type::kA);
  ASSERT_FALSE(t);
  EXPECT_EQ(tcpDials, 1);
  // Wrapping adds kDns and keeps the cause, so a caller can test for either kind.
  EXPECT_TRUE(t.error().Is(base::errc::kRefused));
  EXPECT_TRUE(t.error().Is(kDns));
}

TEST(Client, SilentServerTimesOutAndTheNextAnswers) {
  FakeServer silent([](std::string_view) { return std::vector<std::string>{}; });
  // Code 3 is NXDOMAIN, which ends the whole query. The silent server is therefore asked once, in
  // the first round, although two rounds are allowed by default.
  FakeServer nx([](std::string_view q) { return std::vector<std::string>{respond(q, kAnswer | 3, {})}; });
  Client client({.servers = {silent.Address(), nx.Address()}, .tryTimeout = 100ms});
  auto r = client.Query(Context::Background().WithTimeout(5s), "gone.test", Type::kA);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::errc::kNotFound)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(kDns));
  EXPECT_EQ(silent.queries, 1);

  // Two tries of 50 ms end well within the caller's 5 s, so the failure is the server's: kTimeout,
  // and no trace of kDeadline.
  Client onlySilent({.servers = {silent.Address()}, .tryTimeout = 50ms, .attempts = 2});
  auto t = onlySilent.Query(Context::Background().WithTimeout(5s), "a.test", Type::kA);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::errc::kTimeout)) << t.error().Message();
  EXPECT_FALSE(t.error().Is(base::errc::kDeadline));

  // The caller's own deadline is reported as such, not as the server's silence.
  Client patient({.servers = {silent.Address()}, .tryTimeout = 10s});
  // Here the caller's 50 ms end long before the try's 10 s. tryFailure sees an ended caller and
  // keeps kDeadline, and the second round stops at its context check.
  auto d = patient.Query(Context::Background().WithTimeout(50ms), "a.test", Type::kA);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::errc::kDeadline)) << d.error().Message();
}

TEST(SystemLookup, LiteralsLocalhostAndAnEndedContext) {
  auto lit = SystemLookup(Context::Background(), "127.0.0.2");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->at(0), net::IpAddress::V4(127, 0, 0, 2));
  auto local = SystemLookup(Context::Background().WithTimeout(10s), "localhost", true, false);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE(local->at(0).IsLoopback());
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // The context has ended before the call, so SystemLookup returns at its first check and starts
  // no thread.
  auto gone = SystemLookup(ctx, "localhost");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::errc::kCanceled));
}

}  // namespace
}  // namespace dns
