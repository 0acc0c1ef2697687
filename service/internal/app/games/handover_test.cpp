// The games-only core's hand-over on the lab's stand-in core: the mode runs the idle configuration of the last
// server with live control, a TUN session takes that core over and lowers it back when it ends, and neither the
// core process nor a running UDP flow through it notices. Also the breaker and the eligibility of profiles.
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/health/health.hpp"
#include "lab/testing/standin.hpp"
#include "lab/testing/testing.hpp"
#include "net/socket.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/games/lab_test.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/app/session/standin_test.hpp"
#include "service/internal/awg/fallback.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {
namespace {

TEST(LiveBreaker, TheSecondFailureInARowOpensItForADay) {
  LiveBreaker b;
  const base::TimePoint t0{};
  EXPECT_FALSE(b.Fail(t0));
  b.Ok();  // a success between two failures resets the count
  EXPECT_FALSE(b.Fail(t0));
  EXPECT_FALSE(b.Blocked(t0));
  EXPECT_TRUE(b.Fail(t0 + 1s));
  EXPECT_TRUE(b.Blocked(t0 + 1s));
  EXPECT_TRUE(b.Blocked(t0 + 1s + 24h - 1ms));
  EXPECT_FALSE(b.Blocked(t0 + 1s + 24h));
  EXPECT_FALSE(b.Fail(t0 + 25h));  // the count starts again after opening
}

TEST(AdoptEligible, OnlyAnOrdinaryServerOfTheMainSubscription) {
  auto prof = [](std::string id, bool cdn, std::string source, const std::string& config) {
    CachedProfile p;
    p.ID = std::move(id);
    p.CDN = cdn;
    p.Source = std::move(source);
    p.Config = json::Raw::From(config).value();
    return p;
  };
  const std::string plain = labtest::SocksServer(1080);
  const std::string travel =
      R"({"outbounds":[{"tag":"proxy","protocol":"freedom"}],"routing":{"balancers":[{"tag":"TRAVEL","selector":["proxy"]}]}})";
  struct Case {
    CachedProfile p;
    bool ok;
  };
  const Case cases[] = {
      {prof("a1", false, "main", plain), true},    {prof("a2", false, "", plain), true},
      {prof("own", false, "main", plain), false},  {prof("a3", true, "main", plain), false},
      {prof("a4", false, "mobile", plain), false}, {prof("a5", false, "main", travel), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AdoptEligible(c.p), c.ok) << c.p.ID;
}

// The exits of an adopted balancer: the ordinary servers' outbounds of its configuration, in the automatic order.
class FallbackTags : public SessionsTest {};

TEST_F(FallbackTags, OrdinaryServersInPlanOrderEachTagOnce) {
  start();
  CachedProfile both = profile("both", "y.test");
  both.Config = json::Raw::From(R"({"outbounds":[
      {"tag":"p","protocol":"socks","settings":{"servers":[{"address":"y.test","port":1},{"address":"w.test","port":1}]}}]})")
                    .value();
  login({profile("auto", "x.test", true), profile("pool", "x.test", true), profile("s1", "x.test"), both,
         profile("unknown", "z.test"), profile("literal", "192.0.2.1"), profile("other", "w.test")});
  const std::string host = R"({"outbounds":[
      {"tag":"proxy-1","protocol":"socks","settings":{"servers":[{"address":"X.test","port":1}]}},
      {"tag":"proxy-2","protocol":"socks","settings":{"servers":[{"address":"y.test","port":1}]}},
      {"tag":"","protocol":"socks","settings":{"servers":[{"address":"z.test","port":1}]}},
      {"tag":"other-3","protocol":"socks","settings":{"servers":[{"address":"w.test","port":1}]}}]})";
  struct Case {
    std::string last, prefer;
    size_t max;
    std::vector<std::string> prefixes, want;
  };
  const Case cases[] = {
      {"", "", 3, {"proxy-"}, {"proxy-1", "proxy-2"}},
      {"", "", 1, {"proxy-"}, {"proxy-1"}},
      // The last server comes first; its two tags are kept together although they pass the maximum.
      {"both", "", 1, {}, {"other-3", "proxy-2"}},
      {"both", "s1", 1, {"proxy-"}, {"proxy-1"}},
      {"", "", 5, {}, {"proxy-1", "other-3", "proxy-2"}},
      {"", "", 5, {""}, {}},  // an empty prefix matches nothing
  };
  for (const auto& c : cases) {
    setLastProfile(c.last);
    EXPECT_EQ(fallbackTags(host, c.prefer, c.max, c.prefixes), c.want) << c.last << " " << c.prefer << " " << c.max;
  }
  EXPECT_TRUE(fallbackTags(R"({"outbounds":[]})", "", 3, {}).empty());
  EXPECT_TRUE(fallbackTags("not json", "", 3, {}).empty());
}

constexpr int kServerPort = 21310;

// The processes of one program, by their executable.
std::vector<int> pidsOf(const std::string& exe) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && target.string() == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// A UDP echo on the loopback, as the game server of the flow.
class Echo {
 public:
  Echo() {
    sock_ = std::move(*net::ListenUdp(*net::Endpoint::Parse("127.0.0.1:0")));
    port_ = sock_->LocalEndpoint().port;
    thread_ = std::thread([this] {
      std::array<char, 2048> buf{};
      while (auto got = sock_->ReceiveFrom(ctx_, buf)) {
        static_cast<void>(sock_->SendTo(ctx_, got->from, std::string_view(buf.data(), got->size)));
      }
    });
  }
  ~Echo() {
    ctx_.Cancel();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<net::UdpSocket> sock_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class Handover : public GamesLabTest {
 protected:
  void SetUp() override {
    if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
    GamesLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseStandinCore(d, scratch.path());
    d.Timing.GamesOnlyEvery = 20ms;
    d.Timing.GamesOnlyPoll = 10ms;
    d.Timing.GamesOnlyRetry = 10ms;
    d.OwnIPv6 = [] { return false; };
    // The stand-in core carries nothing through its adapter, where the games come in: its counters are the test's.
    d.Stats = [this](const base::Context&, const std::string&, std::span<const std::string>) {
      return base::Result<xray::Traffic>(xray::Traffic{rx.load(), tx.load()});
    };
    startServer();
  }
  void TearDown() override {
    GamesLabTest::TearDown();
    if (server) static_cast<void>(server->Stop());
  }
  void startServer() {
    auto p = StartServerCore(scratch.path(), kServerPort);
    ASSERT_TRUE(p) << p.error().Message();
    server = std::move(*p);
  }
  void begin() {
    AnswerAWG(200, AWGConfigAnswer(mine, mine));
    start();
    login({SocksProfile("live", kServerPort)});
    // A token the backend knows: an unknown one is revoked at the account's first load, and the mode then rightly
    // ends with its core, whenever its next check comes.
    ASSERT_TRUE(labctl::SeedAccount(std::string(64, 'd'), json::Object{{"daysLeft", 30}}));
    svc->login().SetToken(std::string(64, 'd'));
    setLastProfile("live");
    ASSERT_TRUE(svc->SettingsSet(
        ipc::SettingsPatch{.mode = "tun", .gameMode = true, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
    ASSERT_TRUE(waitFor([&] { return bridge->running && svc->gamesOnly().Current(); }));
    bridge->Selected(true);
  }
  // The mode's run, once its core runs the idle configuration.
  std::shared_ptr<GonlyRun> idleRun() {
    std::shared_ptr<GonlyRun> g;
    waitFor([&] {
      g = svc->gamesOnly().Current();
      StateLock lock(stateMu());
      return g && g->state == "on" && g->live && g->ss->cur;
    });
    return g;
  }
  std::shared_ptr<XrayProc> gonlyProc(const std::shared_ptr<GonlyRun>& g) {
    StateLock lock(stateMu());
    return g->ss->cur ? g->ss->cur->proc : nullptr;
  }
  // One datagram through the association and its echo back.
  // A datagram may be lost while a core's configuration changes under the flow: it is sent again until its echo
  // comes, and echoes of earlier ones are passed over.
  bool echoes(awg::UDPSession& udp, const awg::Target& to, std::string_view text) {
    auto read = std::async(std::launch::async, [&] {
      std::array<uint8_t, 2048> buf{};
      while (auto got = udp.ReadFrom(buf)) {
        if (std::string_view(reinterpret_cast<const char*>(buf.data()), got->size) == text) return true;
      }
      return false;
    });
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!udp.WriteTo(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to)) break;
      if (read.wait_for(500ms) == std::future_status::ready) return read.get();
    }
    static_cast<void>(udp.Close());  // ends the read
    read.wait();
    return false;
  }

  // The mode's idle core, taken over by a connected session whose game list is then edited: the mode's run and the
  // core.
  std::pair<std::shared_ptr<GonlyRun>, std::shared_ptr<XrayProc>> adoptedWithAnotherGame() {
    begin();
    auto g = idleRun();
    if (!g || !g->live) return {};
    auto proc = gonlyProc(g);
    EXPECT_FALSE(connect("live", "tun"));
    EXPECT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
    EXPECT_EQ(currentProc(), proc);
    EXPECT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameProcesses = {{"game.exe", "other.exe"}}}));
    return {g, proc};
  }

  ipc::Status statusCall() {
    auto reply = svc->Handle(base::Context::Background(), nullptr, "status", json::Raw());
    return json::Decode<ipc::Status>(reply.result.text()).value();
  }
  // A UDP association through the fallback inbound of a core's live options, once that inbound listens.
  std::unique_ptr<awg::UDPSession> openFlow(const LiveRun& live) {
    const xcfg::SocksAccount account = *live.opts.GameFallback;
    awg::SOCKS socks;
    socks.Addr = "127.0.0.1:" + std::to_string(account.Port);
    socks.User = account.User;
    socks.Pass = account.Pass;
    const auto inbound = *net::Endpoint::Parse(socks.Addr);
    if (!waitFor([&] { return net::ConnectTcp(base::Context::Background().WithTimeout(1s), inbound).has_value(); })) {
      return nullptr;
    }
    auto udp = socks.OpenUDP(flowCtx);
    return udp ? std::move(*udp) : nullptr;
  }

  // A session connected with a core of its own, ready to be handed to the mode at its end: the session, its core
  // and the core's live control.
  std::tuple<std::shared_ptr<Session>, std::shared_ptr<XrayProc>, std::shared_ptr<LiveRun>> sessionOfItsOwn() {
    start();
    svc->gamesOnly().SetHold(true);  // the mode waits, so the session starts a core of its own
    AnswerAWG(200, AWGConfigAnswer(mine, mine));
    login({SocksProfile("live", kServerPort)});
    svc->login().SetToken(std::string(64, 'd'));
    setLastProfile("live");
    EXPECT_TRUE(svc->SettingsSet(
        ipc::SettingsPatch{.mode = "tun", .gameMode = true, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
    EXPECT_FALSE(connect("live", "tun"));
    auto s = waitState(ipc::state::kConnected);
    EXPECT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
    svc->gamesOnly().SetHold(false);
    auto ss = session();
    if (!ss) return {};
    StateLock lock(stateMu());
    EXPECT_TRUE(ss->idleOK);
    if (!ss->cur) return {};
    return {ss, ss->cur->proc, ss->cur->live};
  }

  base::Context flowCtx = base::Context::Background().WithCancel();
  std::optional<xray::Proc> server;
};

TEST_F(Handover, ConnectAndDisconnectKeepTheCoreAndARunningUDPFlow) {
  begin();
  auto g = idleRun();
  ASSERT_TRUE(g && g->live) << "the mode runs the stub, not the idle configuration";
  auto proc = gonlyProc(g);
  ASSERT_TRUE(proc);
  const auto pids = pidsOf(StandinCore());
  ASSERT_EQ(pids.size(), 1u);
  // With no session, the status offers the live hand-over once the last server proved compatible.
  EXPECT_TRUE(waitStatus([](const ipc::Status& s) { return s.gamesLive; }).gamesLive);

  // A game's UDP flow enters the core where the bridge's fallback does and leaves directly while idle.
  Echo echo;
  auto udp = openFlow(*g->live);
  ASSERT_TRUE(udp);
  const awg::Target to{*net::IpAddress::Parse("127.0.0.1"), "", echo.port()};
  ASSERT_TRUE(echoes(*udp, to, "before"));
  const std::string burst(1000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(echoes(*udp, to, burst));
  rx = 50000;  // what the core has counted of the games through its adapter

  ASSERT_FALSE(connect("live", "tun"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  EXPECT_EQ(currentProc(), proc);
  EXPECT_FALSE(proc->Done().Fired());
  EXPECT_EQ(pidsOf(StandinCore()), pids);
  EXPECT_TRUE(echoes(*udp, to, "adopted"));
  EXPECT_EQ(svc->games().State().sess, session());  // the bridge went with the core
  // The session counts from zero although the core counted the mode's traffic before.
  EXPECT_EQ(statusCall().rxBytes, 0);
  rx = 50500;
  EXPECT_EQ(statusCall().rxBytes, 500);

  svc->sessions().Disconnect();
  ASSERT_TRUE(waitFor([&] {
    if (svc->gamesOnly().Current() != g) return false;
    StateLock lock(stateMu());
    return g->ss->cur && !g->adopted;
  }));
  EXPECT_EQ(gonlyProc(g), proc);
  EXPECT_FALSE(proc->Done().Fired());
  EXPECT_EQ(pidsOf(StandinCore()), pids);
  EXPECT_TRUE(echoes(*udp, to, "lowered"));
  EXPECT_EQ(svc->games().State().sess, g->ss);
  EXPECT_EQ(waitStatus([](const ipc::Status& st) { return st.gamesOnly && st.gamesOnly->state == "on"; })
                .gamesOnly.value_or(ipc::GamesOnlyInfo{})
                .state,
            "on");
  static_cast<void>(udp->Close());
}

// The game list edited while a session held the mode's core: the core it lowers carries the new list, so the mode
// watches that one and does not build the core, and its adapter, once more after the disconnect.
TEST_F(Handover, AGameListEditedWhileAdoptedKeepsTheLoweredCore) {
  // The watch's internet checks, which it makes only while no session holds the core, count its rounds; each of
  // them ends by comparing the game lists.
  d.Timing.GamesOnlyWatch = 20ms;
  std::atomic<int> checks{0};
  d.DirectDial = [&](const base::Context& ctx, std::string_view address, bool bound) {
    if (!bound) ++checks;
    return health::PlainDialer()(ctx, "tcp", address);
  };
  auto log = std::make_shared<LogCopy>();
  base::SetLogSink(log);
  auto [g, proc] = adoptedWithAnotherGame();
  ASSERT_TRUE(g && proc);

  svc->sessions().Disconnect();
  ASSERT_TRUE(waitFor([&] {
    if (svc->gamesOnly().Current() != g) return false;
    StateLock lock(stateMu());
    return g->ss->cur && !g->adopted;
  }));
  // Two of the watch's rounds pass without a rebuild: the first began after the lowering, so its comparison has
  // been made once the second begins.
  const int lowered = checks;
  ASSERT_TRUE(waitFor([&] { return checks >= lowered + 2; }, 10s));
  EXPECT_EQ(log->Text().find("список игр изменён"), std::string::npos) << log->Text();
  EXPECT_EQ(gonlyProc(g), proc);
  EXPECT_FALSE(proc->Done().Fired());
  base::SetLogSink(nullptr);
}

// The session's bases are minus what the adopted core had counted; the core's end adds back exactly that, so the
// next core of the session counts from zero rather than below it.
TEST_F(Handover, CountersAfterTheAdoptedCoreEndedStayAtZeroOrAbove) {
  begin();
  auto g = idleRun();
  ASSERT_TRUE(g && g->live);
  rx = 50000;
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  auto adopted = currentProc();
  ASSERT_EQ(adopted, gonlyProc(g) ? gonlyProc(g) : adopted);

  rx = 0;  // the session's next core starts its counters again
  ASSERT_EQ(xray::KillStale(d.XrayPath).first, 1u);
  ASSERT_TRUE(waitFor([&] {
    auto p = currentProc();
    return p && p != adopted && svc->Status().state == ipc::state::kConnected;
  }));
  rx = 100;
  EXPECT_EQ(statusCall().rxBytes, 100);
  EXPECT_FALSE(svc->gamesOnly().Current());  // the mode ended with the core it had lent
}

TEST_F(Handover, ASessionsOwnCoreIsHandedToTheModeAtItsEnd) {
  auto [ss, proc, live] = sessionOfItsOwn();
  ASSERT_TRUE(ss && proc && live);
  EXPECT_TRUE(svc->Status().gamesLive);

  svc->sessions().Disconnect();
  auto g = svc->gamesOnly().Current();
  ASSERT_TRUE(g);
  EXPECT_EQ(gonlyProc(g), proc);
  EXPECT_FALSE(proc->Done().Fired());
  EXPECT_EQ(svc->games().State().sess, g->ss);
  bridge->Selected(true);
  EXPECT_EQ(waitStatus([](const ipc::Status& st) { return st.gamesOnly && st.gamesOnly->state == "on"; })
                .gamesOnly.value_or(ipc::GamesOnlyInfo{})
                .state,
            "on");
  // The game flows of the mode leave directly again (while the session ran they went to its server, whose stand-in
  // carries no UDP).
  Echo echo;
  auto udp = openFlow(*live);
  ASSERT_TRUE(udp);
  const awg::Target to{*net::IpAddress::Parse("127.0.0.1"), "", echo.port()};
  EXPECT_TRUE(echoes(*udp, to, "handed back"));
  static_cast<void>(udp->Close());
}

// A later core of the session that got no idle configuration (the switch was off at its start) cannot be handed
// back: the status says so, so that the page warns before «Отключить», and the disconnect stops it.
TEST_F(Handover, ALaterCoreWithoutAnIdleConfigurationIsNotOfferedLive) {
  auto [ss, proc, live] = sessionOfItsOwn();
  ASSERT_TRUE(ss && proc && live);
  EXPECT_TRUE(svc->Status().gamesLive);

  const std::string off = datadir::Dir{scratch.path(), {}}.GamesLiveOffPath();
  ASSERT_TRUE(files::WriteFile(off, ""));
  svc->gamesOnly().LiveRefresh();
  ASSERT_EQ(xray::KillStale(d.XrayPath).first, 1u);
  ASSERT_TRUE(waitFor([&] {
    auto p = currentProc();
    return p && p != proc && svc->Status().state == ipc::state::kConnected;
  }));
  auto later = currentProc();
  ASSERT_TRUE(files::RemoveFile(off));
  svc->gamesOnly().LiveRefresh();
  EXPECT_FALSE(svc->Status().gamesLive);

  svc->sessions().Disconnect();
  EXPECT_FALSE(svc->gamesOnly().Current());
  EXPECT_TRUE(later->Done().Fired());
}

// A handed-back core waits for a channel tunnel as a core of the mode's own does, and shows the channel's state
// meanwhile; when the mode ends first, the core goes with it and nothing of it stays waiting.
TEST_F(Handover, AHandedBackCoreWaitsForAChannelTunnel) {
  d.Timing.AWGUpWait = 50ms;  // a stored configuration without a tunnel for 100 ms shows the channel's error
  auto [ss, proc, live] = sessionOfItsOwn();
  ASSERT_TRUE(ss && proc && live);
  svc->sessions().Disconnect();
  auto g = svc->gamesOnly().Current();
  ASSERT_TRUE(g);
  auto st = waitStatus([](const ipc::Status& s) { return s.gamesOnly && s.gamesOnly->error; });
  ASSERT_TRUE(st.gamesOnly && st.gamesOnly->error) << (st.gamesOnly ? st.gamesOnly->state : "none");
  EXPECT_EQ(st.gamesOnly->error->code, "games_net");
  EXPECT_FALSE(proc->Done().Fired());

  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameMode = false}));
  ASSERT_TRUE(waitFor([&] { return !svc->gamesOnly().Current(); }));
  EXPECT_TRUE(proc->Done().Fired());
  StateLock lock(stateMu());
  EXPECT_FALSE(g->pre);
}

// A core of the mode that ends on its own takes its live control and idle configuration with it: nothing of them
// is left over while the mode waits to start the next core.
TEST_F(Handover, ACoreThatEndsUnheldLeavesNoLiveControlBehind) {
  d.Timing.GamesOnlyRetry = 3s;  // the pause after the failed core, during which the run is looked at
  begin();
  auto g = idleRun();
  ASSERT_TRUE(g && g->live);
  ASSERT_EQ(xray::KillStale(d.XrayPath).first, 1);
  auto st = waitStatus([](const ipc::Status& s) { return s.gamesOnly && s.gamesOnly->state == "error"; });
  ASSERT_TRUE(st.gamesOnly && st.gamesOnly->state == "error");
  StateLock lock(stateMu());
  EXPECT_FALSE(g->live);
  EXPECT_TRUE(g->idle.empty());
  EXPECT_FALSE(g->ss->cur);
}

TEST_F(Handover, WithTheKillSwitchOnAnAdoptedCoreStopsWithItsSession) {
  begin();
  auto g = idleRun();
  ASSERT_TRUE(g && g->live);
  auto proc = gonlyProc(g);
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  ASSERT_EQ(currentProc(), proc);
  setKillSwitch(true);
  svc->sessions().Disconnect();
  EXPECT_TRUE(proc->Done().Fired());
  // The mode starts again, as a new run that will start a core of its own.
  EXPECT_TRUE(waitFor([&] {
    auto next = svc->gamesOnly().Current();
    return next && next != g;
  }));
}

// The core's live control, whose commands fail while `refuse` is set.
class RefusingLive final : public LiveCore {
 public:
  explicit RefusingLive(std::shared_ptr<LiveCore> inner) : inner_(std::move(inner)) {}
  std::optional<xray::APIEndpoint> Endpoint() override { return inner_->Endpoint(); }
  base::Result<xray::Injected> Inject(std::string_view config, const xray::APIEndpoint& ep,
                                      int healthPort) const override {
    if (refuseInject) return base::Fail("no room for the API");
    return inner_->Inject(config, ep, healthPort);
  }
  void Release(const xray::APIEndpoint& ep) const override { inner_->Release(ep); }
  base::Status AddOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return refuse ? refused() : inner_->AddOutbounds(ctx, ep, body);
  }
  base::Status RemoveOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return refuse ? refused() : inner_->RemoveOutbounds(ctx, ep, body);
  }
  base::Status Rules(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    if (refuse) return refused();
    if (dropRules.load() > 0) {
      dropRules.fetch_sub(1);
      return inner_->Rules(ctx, ep, kRoutingTheCoreRefuses);
    }
    return inner_->Rules(ctx, ep, body);
  }
  std::atomic<bool> refuse{false};
  std::atomic<bool> refuseInject{false};  // a configuration can no longer be given live control
  std::atomic<int> dropRules{0};          // the next routing commands the core refuses after dropping its rules

 private:
  static base::Status refused() {
    return base::Fail("xray api adrules: failed to dial the core's API (exit 1)", ErrLiveCommand);
  }
  std::shared_ptr<LiveCore> inner_;
};

// The adoption of an idle core whose live control does not answer fails; the second such failure in a row opens
// the breaker, and from then on a session neither takes the mode's core over nor hands its own core back.
TEST_F(Handover, TwoFailedTakeoversInARowOpenTheBreaker) {
  auto live = std::make_shared<RefusingLive>(d.Live);
  d.Live = live;
  auto log = std::make_shared<LogCopy>();
  base::SetLogSink(log);
  begin();
  auto takeovers = [&] {
    const std::string text = log->Text();
    size_t n = 0;
    for (size_t at = text.find("усыновление: итог"); at != std::string::npos;
         at = text.find("усыновление: итог", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    auto g = idleRun();
    ASSERT_TRUE(g && g->live) << round;
    auto idleProc = gonlyProc(g);
    live->refuse = true;
    ASSERT_FALSE(connect("live", "tun"));
    ASSERT_TRUE(waitFor([&] { return takeovers() == static_cast<size_t>(round + 1); })) << log->Text();
    live->refuse = false;
    auto s = waitState(ipc::state::kConnected);
    ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
    bridge->Selected(true);              // the session's own bridge has its tunnel, which a hand-back waits for
    EXPECT_NE(currentProc(), idleProc);  // the session started a core of its own
    EXPECT_TRUE(waitFor([&] { return idleProc->Done().Fired(); }));
    const bool prepared = [&, ss = session()] {
      StateLock lock(stateMu());
      return ss->idleOK;
    }();
    EXPECT_EQ(prepared, round == 0) << "an open breaker prepares no hand-back";
    auto own = currentProc();
    svc->sessions().Disconnect();
    // Before the breaker opened the session's core went to the mode; after, it stops with the session.
    EXPECT_EQ(own->Done().Fired(), round == 1) << round;
  }
  EXPECT_NE(log->Text().find("переход на ходу: два сбоя подряд — сутки прежним путём (с перезапуском ядра)"),
            std::string::npos)
      << log->Text();
  EXPECT_TRUE(svc->gamesOnly().Breaker().Blocked(std::chrono::steady_clock::now()));

  EXPECT_FALSE(svc->Status().gamesLive);
  base::SetLogSink(nullptr);
}

// The system's resolver list, rewritten in place for one test (it is a file mounted over the lab's) and put back
// after it.
class ResolvConf {
 public:
  explicit ResolvConf(const std::string& text) {
    std::ifstream in(kPath);
    before_.assign(std::istreambuf_iterator<char>(in), {});
    write(text);
  }
  ~ResolvConf() { write(before_); }

 private:
  static void write(const std::string& text) {
    std::ofstream out(kPath, std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.flush().good());
  }
  static constexpr const char* kPath = "/etc/resolv.conf";
  std::string before_;
};

// The idle core's system DNS, with the core's live control under the test's hand and the core watched often.
class IdleDNS : public Handover {
 protected:
  void SetUp() override {
    Handover::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live = std::make_shared<RefusingLive>(d.Live);
    d.Live = live;
    d.Timing.GamesOnlyWatch = 50ms;
    base::SetLogSink(log);
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    Handover::TearDown();
  }
  // The mode's idle run, and a lab resolver that its DNS is not yet.
  std::pair<std::shared_ptr<GonlyRun>, std::string> idleAndOtherDNS() {
    begin();
    auto g = idleRun();
    if (!g || !g->live) return {nullptr, ""};
    StateLock lock(stateMu());
    return {g, g->sysDNS == "9.9.9.9:53" ? "77.88.8.8" : "9.9.9.9"};
  }
  bool logged(std::string_view line) { return log->Text().find(line) != std::string::npos; }

  std::shared_ptr<RefusingLive> live;
  std::shared_ptr<LogCopy> log = std::make_shared<LogCopy>();
};

// A new DNS server of the physical adapter reaches the idle core live: port 53 of the games goes to it, and the
// core process stays.
TEST_F(IdleDNS, TheIdleCoreTakesANewSystemDNSLive) {
  auto [g, next] = idleAndOtherDNS();
  ASSERT_TRUE(g);
  auto proc = gonlyProc(g);
  {
    ResolvConf conf("nameserver " + next + "\n");
    // The line ends the change.
    ASSERT_TRUE(waitFor([&] { return logged("системный DNS простоя сменён на ходу"); })) << log->Text();
  }
  {
    StateLock lock(stateMu());
    EXPECT_EQ(g->sysDNS, next + ":53");
    EXPECT_NE(g->idle.find(next), std::string::npos);
  }
  EXPECT_EQ(gonlyProc(g), proc);
  EXPECT_FALSE(proc->Done().Fired());
  auto state = g->live->state.load();
  ASSERT_TRUE(state) << "the change left no known state";
  std::string outs;
  for (const auto& o : state->outs) outs += o.body;
  EXPECT_NE(outs.find("\"redirect\":\"" + next + ":53\""), std::string::npos) << outs;
}

// When the idle configuration for the new DNS cannot be built, nothing changed: the core is built again rather
// than the change reported as done.
TEST_F(IdleDNS, ANewSystemDNSWhoseIdleCannotBeBuiltRestartsTheCore) {
  auto [g, next] = idleAndOtherDNS();
  ASSERT_TRUE(g);
  live->refuseInject = true;
  {
    ResolvConf conf("nameserver " + next + "\n");
    ASSERT_TRUE(waitFor([&] { return logged("системный DNS сменился, на ходу не вышло — ядро простоя заново"); }))
        << log->Text();
    live->refuseInject = false;
  }
  EXPECT_FALSE(logged("системный DNS простоя сменён на ходу")) << log->Text();
}

// A DNS change whose routing the core refuses has cost the idle core its rules, while a game is played: the rules it
// ran go back and the change goes through live at the next round; when the core refuses those too, only a new core
// routes the games to the bridge again, and it is built although the game runs.
TEST_F(IdleDNS, ARefusedDNSChangeGivesTheIdleCoreItsRulesBackOrANewCore) {
  d.Timing.AWGBusyEvery = 10ms;
  bridge->tcpActive = 1;
  auto [g, next] = idleAndOtherDNS();
  ASSERT_TRUE(g);
  ASSERT_TRUE(waitFor([&] { return svc->gamesOnly().Busy(); }));
  auto proc = gonlyProc(g);
  live->dropRules = 1;
  ResolvConf first("nameserver " + next + "\n");
  ASSERT_TRUE(waitFor([&] { return logged("системный DNS простоя сменён на ходу"); }, 10s)) << log->Text();
  EXPECT_EQ(live->dropRules, 0) << "the change was never refused";
  EXPECT_EQ(gonlyProc(g), proc);
  {
    StateLock lock(stateMu());
    ASSERT_TRUE(g->live && g->live->state.load()) << "the refusal left no known state";
  }

  const std::string again = next == "9.9.9.9" ? "77.88.8.8" : "9.9.9.9";
  live->dropRules = 2;
  ResolvConf second("nameserver " + again + "\n");
  ASSERT_TRUE(waitFor([&] { return logged("правила ядра не вернулись после отказа — ядро простоя заново"); }, 10s))
      << log->Text();
  ASSERT_TRUE(waitFor([&] { return proc->Done().Fired(); }, 10s)) << "the core without rules still runs";
  ASSERT_TRUE(waitFor([&] {
    auto now = svc->gamesOnly().Current();
    return now && gonlyProc(now) && gonlyProc(now) != proc;
  }));
}

// A session's end while no fresh idle configuration can be given live control: the core goes to the mode on the idle
// configuration held before, which carries the game list of then, so the mode's watch sees the list edited meanwhile
// and builds the core again, and the new game reaches the bridge instead of leaving directly.
class StaleIdle : public IdleDNS {
 protected:
  // Ends the session on the held idle configuration; `handed` is the line that says the core went to the mode.
  void disconnectAndSeeTheRebuild(const std::shared_ptr<XrayProc>& proc, std::string_view handed) {
    live->refuseInject = true;
    svc->sessions().Disconnect();
    ASSERT_TRUE(waitFor([&] { return logged(handed); })) << log->Text();
    bridge->Selected(true);
    EXPECT_TRUE(waitFor([&] { return logged("список игр изменён — ядро заново"); })) << log->Text();
    EXPECT_TRUE(waitFor([&] { return proc->Done().Fired(); }));
  }
};

// The mode's core lowered back to the idle configuration it ran before the session.
TEST_F(StaleIdle, ALoweredCoreIsBuiltAgainForTheGameListEditedMeanwhile) {
  auto [g, proc] = adoptedWithAnotherGame();
  ASSERT_TRUE(g && proc);
  disconnectAndSeeTheRebuild(proc, "ядро опущено в простой");
}

// A session's own core handed to the mode on the idle configuration prepared at its start.
TEST_F(StaleIdle, AHandedBackCoreIsBuiltAgainForTheGameListEditedMeanwhile) {
  auto [ss, proc, lr] = sessionOfItsOwn();
  ASSERT_TRUE(ss && proc && lr);
  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameProcesses = {{"game.exe", "other.exe"}}}));
  ASSERT_EQ(appliedLists().games, std::string("game.exe") + '\0' + "other.exe");
  disconnectAndSeeTheRebuild(proc, "ядро сеанса опущено в простой и отдано режиму «только игры»");
}

// The system DNS changed while the session ran on its own core, whose idle configuration, prepared at its start,
// still sends port 53 to the DNS of then: handed to the mode on it, the core is watched with that DNS, and the mode
// takes the new one live.
TEST_F(StaleIdle, AHandedBackCoreTakesTheSystemDNSChangedMeanwhile) {
  ResolvConf atStart("nameserver 9.9.9.9\n");
  auto [ss, proc, lr] = sessionOfItsOwn();
  ASSERT_TRUE(ss && proc && lr);
  const std::string next = "77.88.8.8";
  ResolvConf meanwhile("nameserver " + next + "\n");
  live->refuseInject = true;
  svc->sessions().Disconnect();
  ASSERT_TRUE(waitFor([&] { return logged("ядро сеанса опущено в простой и отдано режиму «только игры»"); }))
      << log->Text();
  live->refuseInject = false;
  bridge->Selected(true);
  ASSERT_TRUE(waitFor([&] { return logged("системный DNS простоя сменён на ходу"); })) << log->Text();
  auto g = svc->gamesOnly().Current();
  ASSERT_TRUE(g);
  StateLock lock(stateMu());
  EXPECT_EQ(g->sysDNS, next + ":53");
}

// A SOCKS server profile by name: each exit an outbound "proxy-<n>" of a server name on port 1080, balanced by
// the prefix "proxy-" when there are several.
CachedProfile namedProfile(const std::string& id, const std::vector<std::string>& servers) {
  std::string outs;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) outs += ",";
    outs += R"({"tag":"proxy-)" + std::to_string(i + 1) +
            R"(","protocol":"socks","settings":{"servers":[{"address":")" + servers[i] + R"(","port":1080}]}})";
  }
  const bool balanced = servers.size() > 1;
  const std::string routing =
      balanced
          ? R"({"balancers":[{"tag":"pool","selector":["proxy-"]}],"rules":[{"type":"field","network":"tcp,udp","balancerTag":"pool"}]})"
          : R"({"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy-1"}]})";
  CachedProfile p;
  p.ID = id;
  p.Name = "Сервер " + id;
  p.Kind = "socks";
  p.Balancer = balanced;
  p.Config = json::Raw::From(R"({"outbounds":[)" + outs + R"(],"routing":)" + routing + "}").value();
  return p;
}

// The lab's VPN server, and names whose address has no server behind it: one refuses at once, one never answers.
constexpr const char* kVPN = "vpn.orvanta.test";
constexpr const char* kRefused = "dns.msftncsi.com";
constexpr const char* kSilent = "blackhole.orvanta.test";

class BalancerHandover : public Handover {
 protected:
  void SetUp() override {
    Handover::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d.Resolve = [](const base::Context&, std::string_view host) -> base::Result<std::vector<net::IpAddress>> {
      static const std::map<std::string, std::string, std::less<>> addrs = {
          {kVPN, "203.0.113.50"}, {kRefused, "131.107.255.255"}, {kSilent, "203.0.113.20"}};
      auto it = addrs.find(host);
      if (it == addrs.end()) return base::Fail("no such name");
      return std::vector<net::IpAddress>{*net::IpAddress::Parse(it->second)};
    };
    base::SetLogSink(log);
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    Handover::TearDown();
  }
  // The mode runs the idle configuration of the balancer profile, beside the ordinary servers of the subscription.
  void begin(const CachedProfile& pool, std::vector<CachedProfile> servers) {
    AnswerAWG(200, AWGConfigAnswer(mine, mine));
    start();
    servers.insert(servers.begin(), pool);
    login(servers);
    svc->login().SetToken(std::string(64, 'd'));
    setLastProfile(pool.ID);
    ASSERT_TRUE(svc->SettingsSet(
        ipc::SettingsPatch{.mode = "tun", .gameMode = true, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
    ASSERT_TRUE(waitFor([&] { return bridge->running && svc->gamesOnly().Current(); }));
    bridge->Selected(true);
  }
  std::shared_ptr<LogCopy> log = std::make_shared<LogCopy>();
};

// The balancer has no single exit: the ordinary servers' exits are tried in plan order as its fallback, and the
// first that answers takes the session; the one that refused is passed over.
TEST_F(BalancerHandover, TheFirstServerThatAnswersBecomesTheBalancersFallback) {
  begin(namedProfile("pool", {kRefused, kVPN}), {namedProfile("a", {kRefused}), namedProfile("b", {kVPN})});
  auto g = idleRun();
  ASSERT_TRUE(g && g->live) << log->Text();
  auto proc = gonlyProc(g);

  ASSERT_FALSE(connect("pool", "tun"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "") << log->Text();
  EXPECT_EQ(currentProc(), proc);
  EXPECT_FALSE(proc->Done().Fired());
  EXPECT_NE(log->Text().find("усыновление: итог res=0"), std::string::npos) << log->Text();
  std::shared_ptr<const xcfg::LiveState> state;
  auto ss = session();
  {
    StateLock lock(stateMu());
    ASSERT_TRUE(ss->adopted);
    state = ss->adopted->lr->state.load();
  }
  ASSERT_TRUE(state);
  EXPECT_NE(state->routing.find(R"("fallbackTag":"proxy-2")"), std::string::npos) << state->routing;
}

// No exit answers within the adoption's budget: the core is restored and the mode ends; the session goes on the
// ordinary way with a core of its own.
TEST_F(BalancerHandover, ABalancerWhoseServersAllStaySilentIsNotAdopted) {
  d.Timing.AdoptProbe = 300ms;
  d.Timing.AdoptTotal = 500ms;
  begin(namedProfile("pool", {kSilent, kRefused}), {namedProfile("a", {kSilent}), namedProfile("b", {kRefused})});
  auto g = idleRun();
  ASSERT_TRUE(g && g->live) << log->Text();
  auto proc = gonlyProc(g);

  ASSERT_FALSE(connect("pool", "tun"));
  ASSERT_TRUE(waitFor([&] { return log->Text().find("усыновление: итог") != std::string::npos; })) << log->Text();
  EXPECT_NE(log->Text().find("усыновление: новый сервер не ответил — прежним путём"), std::string::npos);
  EXPECT_NE(log->Text().find("усыновление: итог res=2"), std::string::npos) << log->Text();
  EXPECT_TRUE(waitFor([&] { return proc->Done().Fired() && svc->gamesOnly().Current() != g; }));
}

// A balancer with no ordinary server behind any of its exits has nothing to probe.
TEST_F(BalancerHandover, ABalancerWithoutOrdinaryServersIsDeclined) {
  begin(namedProfile("pool", {kVPN, kRefused}), {});
  auto g = idleRun();
  ASSERT_TRUE(g && g->live) << log->Text();
  ASSERT_FALSE(connect("pool", "tun"));
  ASSERT_TRUE(waitFor([&] { return log->Text().find("усыновление: итог") != std::string::npos; })) << log->Text();
  EXPECT_NE(log->Text().find("усыновление: у «Авто» нет запасного сервера — прежним путём"), std::string::npos);
  EXPECT_NE(log->Text().find("усыновление: итог res=1"), std::string::npos) << log->Text();
}

TEST_F(Handover, TheSwitchFileKeepsTheStub) {
  ASSERT_TRUE(files::WriteFile(datadir::Dir{scratch.path(), {}}.GamesLiveOffPath(), ""));
  begin();
  ASSERT_TRUE(waitFor([&] {
    auto g = svc->gamesOnly().Current();
    return g && svc->Status().gamesOnly && svc->Status().gamesOnly->state == "on";
  }));
  auto g = svc->gamesOnly().Current();
  {
    StateLock lock(stateMu());
    EXPECT_FALSE(g->live);
  }
  EXPECT_FALSE(svc->Status().gamesLive);

  // A session then starts its own core: the mode's core is stopped first.
  auto before = gonlyProc(g);
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState(ipc::state::kConnected).state, ipc::state::kConnected);
  EXPECT_NE(currentProc(), before);
  EXPECT_TRUE(before->Done().Fired());
}

}  // namespace
}  // namespace app
