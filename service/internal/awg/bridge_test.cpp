// The bridge on loopback with a stand-in path: every way the dialogue ends, what each refusal answers and counts,
// and a stream relayed through a half-close.
#include "service/internal/awg/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "service/internal/awg/fallback.hpp"
#include "service/internal/awg/loop.hpp"

namespace awg {
namespace {

using Bytes = std::vector<uint8_t>;
const auto kCtx = base::Context::Background();
const std::string kUser = "0123456789abcdef0123456789abcdef", kPass = "fedcba9876543210fedcba9876543210";

// A path that connects every stream to one local server, or fails with a given error.
struct StandInPath final : Fallback {
  std::optional<base::Error> fail;
  net::Endpoint at;
  base::Result<base::StreamPtr> DialTCP(const base::Context& ctx, const Target&) override {
    if (fail) return base::Fail(*fail);
    auto s = net::ConnectTcp(ctx, at);
    if (!s) return base::Fail(s.error());
    return base::StreamPtr(std::move(*s));
  }
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context&) override { return base::Fail("not here"); }
};

// The far server: reads until the end of the stream, then answers how much it got and closes.
struct Counter {
  Counter() {
    ln = std::move(*net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}));
    thread = std::thread([this] {
      while (auto c = ln->Accept(kCtx)) {
        auto all = base::ReadAll(kCtx, **c, 1 << 24);
        (void)(*c)->Write(kCtx, "got " + std::to_string(all ? all->size() : 0));
      }
    });
  }
  ~Counter() {
    ln->Close();
    thread.join();
  }
  std::unique_ptr<net::Listener> ln;
  std::thread thread;
};

// A path whose UDP sessions echo every datagram with a mark of the path in front, until the path is broken.
struct EchoPath final : Fallback {
  explicit EchoPath(char mark) : mark(mark) {}
  struct Session final : UDPSession {
    EchoPath& p;
    explicit Session(EchoPath& p) : p(p) {}
    base::Status Close() override {
      std::lock_guard lock(p.mu);
      p.broken = true;
      p.cv.notify_all();
      return base::Ok();
    }
    base::Result<Datagram> ReadFrom(std::span<uint8_t> buffer) override {
      std::unique_lock lock(p.mu);
      p.cv.wait(lock, [&] { return !p.queue.empty() || p.broken; });
      if (p.queue.empty()) return base::Fail("the path broke", base::errc::kClosed);
      auto d = std::move(p.queue.front());
      p.queue.erase(p.queue.begin());
      std::copy(d.begin(), d.end(), buffer.begin());
      return Datagram{d.size(), Target{net::IpAddress::V4(198, 51, 100, 1), {}, 53}};
    }
    base::Status WriteTo(crypto::ByteView payload, const Target&) override {
      std::lock_guard lock(p.mu);
      if (p.mute) return base::Ok();
      Bytes d{static_cast<uint8_t>(p.mark)};
      d.insert(d.end(), payload.begin(), payload.end());
      p.queue.push_back(std::move(d));
      p.cv.notify_all();
      return base::Ok();
    }
  };
  base::Result<base::StreamPtr> DialTCP(const base::Context&, const Target&) override { return base::Fail("no"); }
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context&) override {
    std::lock_guard lock(mu);
    broken = false;
    return std::unique_ptr<UDPSession>(new Session(*this));
  }
  void Break() {
    std::lock_guard lock(mu);
    broken = true;
    cv.notify_all();
  }
  void Mute() {
    std::lock_guard lock(mu);
    mute = true;
  }
  char mark;
  bool mute = false;  // takes datagrams and never answers
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> queue;
  bool broken = false;
};

// Connections whose writes of a whole request reply (10 bytes and more) fail, as to a client that went away.
// With a hold, the failing write waits until the hold lets it go.
struct ReplyHold {
  base::Signal replying, release;
};
struct Deaf final : net::TcpStream {
  std::unique_ptr<net::TcpStream> s;
  std::shared_ptr<ReplyHold> hold;
  Deaf(std::unique_ptr<net::TcpStream> s, std::shared_ptr<ReplyHold> hold) : s(std::move(s)), hold(std::move(hold)) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> b) override { return s->Read(ctx, b); }
  base::Status Write(const base::Context& ctx, std::string_view d) override {
    if (d.size() < 10) return s->Write(ctx, d);
    if (hold) {
      hold->replying.Fire();
      hold->release.Wait();
    }
    return base::Fail("соединение сброшено", base::errc::kReset);
  }
  base::Status CloseWrite() override { return s->CloseWrite(); }
  void Close() override { s->Close(); }
  std::string LocalName() const override { return s->LocalName(); }
  std::string RemoteName() const override { return s->RemoteName(); }
  net::Endpoint LocalEndpoint() const override { return s->LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return s->RemoteEndpoint(); }
};
struct DeafListener final : net::Listener {
  std::unique_ptr<net::Listener> ln;
  std::shared_ptr<ReplyHold> hold;
  explicit DeafListener(std::unique_ptr<net::Listener> ln, std::shared_ptr<ReplyHold> hold = nullptr)
      : ln(std::move(ln)), hold(std::move(hold)) {}
  base::Result<std::unique_ptr<net::TcpStream>> Accept(const base::Context& ctx) override {
    auto c = ln->Accept(ctx);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<net::TcpStream>(std::make_unique<Deaf>(std::move(*c), hold));
  }
  net::Endpoint LocalEndpoint() const override { return ln->LocalEndpoint(); }
  void Close() override { ln->Close(); }
};
// A path whose one session tells when it is destroyed; with a hold, its opening waits until the hold fires.
struct Watched final : Fallback {
  struct Session final : UDPSession {
    std::atomic<bool>& gone;
    explicit Session(std::atomic<bool>& gone) : gone(gone) {}
    ~Session() override { gone = true; }
    base::Status Close() override { return base::Ok(); }
    base::Result<Datagram> ReadFrom(std::span<uint8_t>) override { return base::Fail("closed", base::errc::kClosed); }
    base::Status WriteTo(crypto::ByteView, const Target&) override { return base::Ok(); }
  };
  std::atomic<bool> gone{false};
  base::Signal opening;
  const base::Signal* hold = nullptr;
  base::Result<base::StreamPtr> DialTCP(const base::Context&, const Target&) override { return base::Fail("no"); }
  base::Result<std::unique_ptr<UDPSession>> OpenUDP(const base::Context&) override {
    opening.Fire();
    if (hold) hold->Wait();
    return std::unique_ptr<UDPSession>(std::make_unique<Session>(gone));
  }
};

class Bridge : public ::testing::Test {
 protected:
  void Start(limits lim = {}) {
    path->at = counter.ln->LocalEndpoint();
    auto ln = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0});
    ASSERT_TRUE(ln);
    addr = (*ln)->LocalEndpoint();
    if (wrap) *ln = wrap(std::move(*ln));
    srv = std::make_unique<server>(*loop, server::Options{std::move(*ln),
                                                          kUser,
                                                          kPass,
                                                          [this] {
                                                            std::lock_guard lock(pickMu);
                                                            return std::pair{picked, kind};
                                                          },
                                                          {},
                                                          lim});
    srv->start(kCtx);
  }

  // Sends the bytes on a new connection and returns everything the bridge answers until it closes (a reset for
  // bytes it left unread included).
  Bytes Exchange(const Bytes& sent) {
    auto c = net::ConnectTcp(kCtx, addr);
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->Write(kCtx, {reinterpret_cast<const char*>(sent.data()), sent.size()}));
    Bytes got;
    char buf[256];
    auto ctx = kCtx.WithTimeout(std::chrono::seconds(20));
    while (auto n = (*c)->Read(ctx, buf)) got.insert(got.end(), buf, buf + *n);
    return got;
  }

  // A connection that sent the request and read the 14 bytes of the method, login and request replies.
  std::unique_ptr<net::TcpStream> Open(const Bytes& request, char (&head)[14]) {
    auto c = net::ConnectTcp(kCtx, addr);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Write(kCtx, {reinterpret_cast<const char*>(request.data()), request.size()}));
    EXPECT_TRUE(base::ReadFull(kCtx, **c, head));
    return std::move(*c);
  }

  static Bytes Login(const std::string& pass = kPass) {
    Bytes b = {5, 1, 2, 1, static_cast<uint8_t>(kUser.size())};
    b.insert(b.end(), kUser.begin(), kUser.end());
    b.push_back(static_cast<uint8_t>(pass.size()));
    b.insert(b.end(), pass.begin(), pass.end());
    return b;
  }
  static Bytes Then(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static Bytes Refusal(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

  Counter counter;
  std::shared_ptr<StandInPath> path = std::make_shared<StandInPath>();
  // The path the bridge is given; the bridge's threads ask for it while a test changes it.
  void pick(PathPtr p, pathKind k) {
    std::lock_guard lock(pickMu);
    picked = std::move(p);
    kind = k;
  }
  void pick(PathPtr p) {
    std::lock_guard lock(pickMu);
    picked = std::move(p);
  }
  // Puts the bridge's listener in another's care before the bridge starts, when set.
  std::function<std::unique_ptr<net::Listener>(std::unique_ptr<net::Listener>)> wrap;
  std::mutex pickMu;
  PathPtr picked = path;
  pathKind kind = pathKind::kFallback;
  net::Endpoint addr;
  // The loop outlives the bridge, which waits on it.
  std::unique_ptr<Loop> loop = std::move(*Loop::Start(base::Clock::System()));
  std::unique_ptr<server> srv;
};

TEST_F(Bridge, DialogueEndsAndRefusals) {
  Start();
  const Bytes ok = {5, 2, 1, 0};  // method chosen, login accepted
  struct Case {
    const char* name;
    Bytes sent, want;
    std::optional<refusal> why;
    bool noPath = false;
  };
  Bytes v6 = {5, 1, 0, 4};
  v6.resize(4 + 18, 1);
  const Case cases[] = {
      {"no login offered", {5, 1, 0}, {5, 0xFF}},
      {"no methods", {5, 0}, {}},
      {"version 4", {4, 1, 2}, {}},
      {"a wrong password", Login(std::string(32, 'x')), {5, 2, 1, 1}},
      {"BIND", Then(Login(), {5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), Then(ok, Refusal(7)), kRefusedCmd},
      {"an IPv6 destination, read whole", Then(Login(), v6), Then(ok, Refusal(8)), kRefusedIPv6},
      {"an empty name", Then(Login(), {5, 1, 0, 3, 0, 0, 80}), Then(ok, Refusal(2)), kRefusedAddr},
      {"loopback", Then(Login(), {5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), Then(ok, Refusal(2)), kRefusedAddr},
      {"port 0", Then(Login(), {5, 1, 0, 1, 10, 0, 0, 1, 0, 0}), Then(ok, Refusal(2)), kRefusedAddr},
      {"no path", Then(Login(), {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), Then(ok, Refusal(3)), kRefusedNoPath, true},
  };
  uint64_t authFailed = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(pickMu);
      kind = c.noPath ? pathKind::kNone : pathKind::kFallback;
    }
    uint64_t before = c.why ? srv->stats().refusedBy[*c.why].load() : 0;
    EXPECT_EQ(Exchange(c.sent), c.want) << c.name;
    if (c.why) {
      EXPECT_EQ(srv->stats().refusedBy[*c.why].load(), before + 1) << c.name;
    }
    authFailed += c.want.size() == 2 || c.want == Bytes{5, 2, 1, 1};
  }
  EXPECT_EQ(srv->stats().authFailed.load(), authFailed);
}

TEST_F(Bridge, DialFailuresAnswerTheirCodeAndClass) {
  Start();
  struct Case {
    base::Error error;
    uint8_t code;
    dialClass cls;
  };
  const Case cases[] = {
      {socksReplyError{5}.Error(), 5, kDialRefused},
      {socksReplyError{3}.Error(), 3, kDialTimeout},
      {base::Error("awg: имя не нашлось"), 4, kDialResolve},
      {base::Error("connect: connection refused"), 5, kDialRefused},
      // Through a tunnel the far end refuses by resetting the stack's SYN.
      {base::Error("соединение сброшено", base::errc::kReset).Wrap("awg: туннель"), 5, kDialRefused},
      {base::Error("что-то иное"), 1, kDialOther},
  };
  const Bytes request = Then(Login(), {5, 1, 0, 3, 4, 'g', 'a', 'm', 'e', 0, 80});
  for (const auto& c : cases) {
    path->fail = c.error;
    uint64_t before = srv->stats().dialBy[c.cls].load();
    auto got = Exchange(request);
    EXPECT_EQ(got, Then({5, 2, 1, 0}, {5, c.code, 0, 1, 0, 0, 0, 0, 0, 0})) << c.error.Message();
    EXPECT_EQ(srv->stats().dialBy[c.cls].load(), before + 1) << c.error.Message();
  }
  EXPECT_EQ(srv->stats().dialFailed.load(), std::size(cases));
}

TEST_F(Bridge, RelaysAStreamThroughAHalfClose) {
  Start();
  auto request = Then(Login(), {5, 1, 0, 1, 198, 51, 100, 9, 0x0B, 0xB8});
  char head[14];
  auto c = Open(request, head);
  ASSERT_TRUE(c);
  EXPECT_EQ(Bytes(head, head + 14), Then({5, 2, 1, 0}, Refusal(0)));
  EXPECT_EQ(srv->tcpActive(), 1);
  EXPECT_EQ(srv->count([](pathKind k, bool udp, const PathPtr&) { return k == pathKind::kFallback && !udp; }), 1);

  // The client's end of the stream reaches the far side, whose answer still comes back.
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(c->Write(kCtx, big));
  ASSERT_TRUE(c->CloseWrite());
  auto answer = base::ReadAll(kCtx, *c, 64);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "got 1048576");
  EXPECT_EQ(srv->stats().tcpFallback.load(), 1u);
  EXPECT_TRUE(srv->activity().ago());
}

TEST_F(Bridge, TheStreamLimitRefusesOneFlowOnly) {
  limits lim;
  lim.maxTCP = 1;
  Start(lim);
  auto request = Then(Login(), {5, 1, 0, 1, 198, 51, 100, 9, 0, 80});
  char head[14];
  auto held = Open(request, head);
  ASSERT_TRUE(held);
  EXPECT_EQ(Exchange(request), Then({5, 2, 1, 0}, Refusal(1)));
  EXPECT_EQ(srv->stats().refusedBy[kRefusedTCPLimit].load(), 1u);
  EXPECT_TRUE(srv->stats().limitSeen[kRefusedTCPLimit].load());

  // Closing the bridge's streams of the path frees the slot for the next flow.
  EXPECT_EQ(srv->closeWhere([](pathKind k, bool udp, const PathPtr&) { return k == pathKind::kFallback && !udp; }), 1);
  for (int i = 0; i < 1000 && srv->tcpActive() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto next = Open(request, head);
  ASSERT_TRUE(next);
  EXPECT_EQ(Bytes(head, head + 14), Then({5, 2, 1, 0}, Refusal(0)));
}

// At the UDP limit a new association takes the place of one that has been quiet long enough, never of a busy one.
TEST_F(Bridge, TheUDPLimitEvictsAQuietAssociation) {
  pick(std::make_shared<EchoPath>('A'));
  limits lim;
  lim.maxUDP = 1;
  lim.evictQuiet = std::chrono::milliseconds(200);
  Start(lim);
  auto request = Then(Login(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  char head[14];
  auto first = Open(request, head);
  ASSERT_TRUE(first);
  ASSERT_EQ(head[5], 0);
  // Not quiet long enough yet: the new one is refused.
  EXPECT_EQ(Exchange(request), Then({5, 2, 1, 0}, Refusal(1)));
  EXPECT_EQ(srv->stats().udpEvicted.load(), 0u);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = Open(request, head);
  ASSERT_TRUE(second);
  EXPECT_EQ(head[5], 0);
  EXPECT_EQ(srv->stats().udpEvicted.load(), 1u);
  // The evicted association's control connection ends, by its end or a reset.
  char byte;
  auto wait = kCtx.WithTimeout(std::chrono::seconds(10));
  auto ended = first->Read(wait, {&byte, 1});
  EXPECT_FALSE(wait.Ended()) << "the evicted association's control connection stays open";
  EXPECT_TRUE(!ended || *ended == 0);
  EXPECT_EQ(srv->udpActive(), 1);
}

TEST_F(Bridge, AnAssociationMovesToTheNextPathWhenItsPathBreaks) {
  auto first = std::make_shared<EchoPath>('A'), second = std::make_shared<EchoPath>('B');
  pick(first);
  Start();
  auto request = Then(Login(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  char head[14];
  auto c = Open(request, head);
  ASSERT_TRUE(c);
  ASSERT_EQ(head[5], 0);
  EXPECT_EQ(Bytes(head + 8, head + 12), (Bytes{127, 0, 0, 1}));
  net::Endpoint relay{net::IpAddress::Loopback(net::Family::kV4),
                      static_cast<uint16_t>(static_cast<uint8_t>(head[12]) << 8 | static_cast<uint8_t>(head[13]))};
  auto game = std::move(*net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}));

  auto roundTrip = [&](std::string_view payload) -> std::string {
    std::string d = {0, 0, 0, 1, 10, 0, 0, 9, 0x0B, 0x38};
    d += payload;
    if (!game->SendTo(kCtx, relay, d)) return "(not sent)";
    char buf[20000];
    auto got = game->ReceiveFrom(kCtx.WithTimeout(std::chrono::seconds(20)), buf);
    if (!got) return "(" + got.error().Message() + ")";
    return std::string(buf + 10, got->size - 10);  // after the header naming 198.51.100.1:53
  };
  EXPECT_EQ(roundTrip("one"), "Aone");

  // A datagram above 16384 bytes is dropped whole and counted, never cut.
  std::string tooBig(16385, 'x');
  ASSERT_TRUE(game->SendTo(kCtx, relay, std::string({0, 0, 0, 1, 10, 0, 0, 9, 0, 80}) + tooBig));
  EXPECT_EQ(roundTrip("two"), "Atwo");
  EXPECT_EQ(srv->stats().dropped.load(), 1u);

  // The path breaks: the association moves to the manager's next pick and keeps its client socket.
  pick(second);
  first->Break();
  for (int i = 0; i < 2000 && srv->stats().udpSwitched.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(srv->stats().udpSwitched.load(), 1u);
  EXPECT_EQ(roundTrip("three"), "Bthree");
  EXPECT_EQ(srv->stats().udpFallback.load(), 1u);

  // Closing the control connection ends the association.
  c->Close();
  for (int i = 0; i < 2000 && srv->udpActive() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(srv->udpActive(), 0);
}

// A client that is gone before the association's reply: the association and its path's session are let go.
TEST_F(Bridge, AnAssociationWhoseReplyFailsIsFreed) {
  auto watched = std::make_shared<Watched>();
  pick(watched);
  wrap = [](std::unique_ptr<net::Listener> ln) { return std::make_unique<DeafListener>(std::move(ln)); };
  Start();
  EXPECT_EQ(Exchange(Then(Login(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0})), (Bytes{5, 2, 1, 0}));
  for (int i = 0; i < 5000 && !watched->gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watched->gone) << "the association outlived its connection";
  EXPECT_EQ(srv->udpActive(), 0);
}

// The same client gone while the association moves to another path: the switch task is the relay's last owner, and
// the relay ends on that task's own thread.
TEST_F(Bridge, AnAssociationLetGoByItsSwitchTaskEnds) {
  auto first = std::make_shared<Watched>(), next = std::make_shared<Watched>();
  base::Signal opened;
  next->hold = &opened;
  auto hold = std::make_shared<ReplyHold>();
  std::thread client;
  // Whatever a failed check leaves undone, nothing stays waiting.
  struct Release {
    base::Signal& opened;
    ReplyHold& hold;
    std::thread& client;
    ~Release() {
      hold.release.Fire();
      opened.Fire();
      if (client.joinable()) client.join();
    }
  } release{opened, *hold, client};
  pick(first);
  wrap = [hold](std::unique_ptr<net::Listener> ln) { return std::make_unique<DeafListener>(std::move(ln), hold); };
  Start();
  client = std::thread([&] { static_cast<void>(Exchange(Then(Login(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}))); });

  // While the reply is on its way, a change of tunnels moves the association; its switch opens the next path.
  ASSERT_TRUE(hold->replying.WaitFor(std::chrono::seconds(20)));
  pick(next);
  srv->retargetUDP();
  ASSERT_TRUE(next->opening.WaitFor(std::chrono::seconds(20)));
  // The reply fails and the connection goes; once the bridge has ended its connections' tasks, the switch task
  // holds the relay alone.
  hold->release.Fire();
  client.join();
  srv->close();
  opened.Fire();
  for (int i = 0; i < 5000 && !(first->gone && next->gone); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(first->gone && next->gone) << "the association outlived its switch task";
  EXPECT_EQ(srv->udpActive(), 0);
}

// An association on the fallback comes back to a tunnel only when the fallback has stopped answering it.
TEST_F(Bridge, AnAssociationStuckOnASilentFallbackIsRescuedOntoATunnel) {
  auto fallback = std::make_shared<EchoPath>('F'), tunnel = std::make_shared<EchoPath>('T');
  pick(fallback);
  Start();
  char head[14];
  auto c = Open(Then(Login(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), head);
  ASSERT_TRUE(c);
  ASSERT_EQ(head[5], 0);
  net::Endpoint relay{net::IpAddress::Loopback(net::Family::kV4),
                      static_cast<uint16_t>(static_cast<uint8_t>(head[12]) << 8 | static_cast<uint8_t>(head[13]))};
  auto game = std::move(*net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0}));
  auto send = [&](std::string_view payload) {
    return static_cast<bool>(
        game->SendTo(kCtx, relay, std::string{0, 0, 0, 1, 10, 0, 0, 9, 0x0B, 0x38} + std::string(payload)));
  };
  auto answer = [&]() -> std::string {
    char buf[2048];
    auto got = game->ReceiveFrom(kCtx.WithTimeout(std::chrono::seconds(20)), buf);
    return got ? std::string(buf + 10, got->size - 10) : "(" + got.error().Message() + ")";
  };
  auto rescuedWithin = [&](int tries) {
    for (int i = 0; i < tries; ++i) {
      srv->rescueFallback(std::chrono::milliseconds(0));
      if (srv->stats().udpSwitched.load() != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };

  // The fallback answers: a tunnel that is picked now changes nothing.
  ASSERT_TRUE(send("one"));
  EXPECT_EQ(answer(), "Fone");
  pick(tunnel, pathKind::kTunnel);
  EXPECT_FALSE(rescuedWithin(50));

  // It falls silent under a datagram; while the manager would pick the fallback again nothing moves either.
  fallback->Mute();
  ASSERT_TRUE(send("two"));
  pick(fallback, pathKind::kFallback);
  EXPECT_FALSE(rescuedWithin(50));

  // With a tunnel picked the association moves there, and the client's next datagram is answered through it.
  pick(tunnel, pathKind::kTunnel);
  ASSERT_TRUE(rescuedWithin(2000));
  ASSERT_TRUE(send("three"));
  EXPECT_EQ(answer(), "Tthree");
}

}  // namespace
}  // namespace awg
