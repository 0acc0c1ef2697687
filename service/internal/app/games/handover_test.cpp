// The games-only core's hand-over on the lab's stand-in core: the mode runs the idle configuration of the last
// server with live control, a TUN session takes that core over and lowers it back when it ends, and neither the
// core process nor a running UDP flow through it notices. Also the breaker and the eligibility of profiles.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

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
  auto prof = [](std::string id, bool cdn, std::string source, std::string config) {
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
  bool echoes(awg::UDPSession& udp, const awg::Target& to, std::string_view text) {
    if (!udp.WriteTo(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to)) return false;
    auto read = std::async(std::launch::async, [&] {
      std::array<uint8_t, 2048> buf{};
      auto got = udp.ReadFrom(buf);
      return got && std::string_view(reinterpret_cast<const char*>(buf.data()), got->size) == text;
    });
    if (read.wait_for(10s) == std::future_status::ready) return read.get();
    static_cast<void>(udp.Close());  // ends the read
    read.wait();
    return false;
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
  ASSERT_EQ(xray::KillStale(d.XrayPath).first, 1);
  ASSERT_TRUE(waitFor([&] {
    auto p = currentProc();
    return p && p != adopted && svc->Status().state == ipc::state::kConnected;
  }));
  rx = 100;
  EXPECT_EQ(statusCall().rxBytes, 100);
  EXPECT_FALSE(svc->gamesOnly().Current());  // the mode ended with the core it had lent
}

TEST_F(Handover, ASessionsOwnCoreIsHandedToTheModeAtItsEnd) {
  start();
  svc->gamesOnly().SetHold(true);  // the mode waits, so the session starts a core of its own
  AnswerAWG(200, AWGConfigAnswer(mine, mine));
  login({SocksProfile("live", kServerPort)});
  svc->login().SetToken(std::string(64, 'd'));
  setLastProfile("live");
  ASSERT_TRUE(svc->SettingsSet(
      ipc::SettingsPatch{.mode = "tun", .gameMode = true, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
  ASSERT_FALSE(connect("live", "tun"));
  auto s = waitState(ipc::state::kConnected);
  ASSERT_EQ(s.state, ipc::state::kConnected) << (s.error ? s.error->message : "");
  svc->gamesOnly().SetHold(false);
  auto proc = currentProc();
  auto ss = session();
  std::shared_ptr<LiveRun> live;
  {
    StateLock lock(stateMu());
    ASSERT_TRUE(ss->idleOK);
    live = ss->cur->live;
  }
  EXPECT_TRUE(svc->Status().gamesLive);

  svc->sessions().Disconnect();
  auto g = svc->gamesOnly().Current();
  ASSERT_TRUE(g);
  EXPECT_EQ(gonlyProc(g), proc);
  EXPECT_FALSE(proc->Done().Fired());
  EXPECT_EQ(svc->games().State().sess, g->ss);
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
