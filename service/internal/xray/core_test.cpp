// The runner, the statistics reader and live control against the lab's stand-in core, on configurations that the
// builder makes: each kind is accepted, a download through the proxy-mode port moves the counters, and a live plan
// changes the exit of a running core without a restart.
#include <gtest/gtest.h>

#include <thread>

#include "core/health/socks.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/idle.hpp"
#include "core/xcfg/live.hpp"
#include "core/xcfg/ownproxy.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "net/http/client.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/xray/live.hpp"
#include "service/internal/xray/runner.hpp"
#include "service/internal/xray/stats.hpp"

namespace xray {
namespace {

using namespace std::chrono_literals;

std::string binDir() { return files::DirName(*files::ModulePath()); }
std::string corePath() { return files::Join(binDir(), files::ModulePath()->ends_with(".exe") ? "xray.exe" : "xray"); }

// A server's template whose exit is a SOCKS5 server on this machine, and everything goes there.
std::string socksServer(int port) {
  return R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(}]}},{"tag":"direct","protocol":"freedom"}],
         "routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
}

proc::Output testConfig(const std::string& dir, const std::string& config) {
  auto path = files::Join(dir, "xray.json");
  EXPECT_TRUE(files::WriteFile(path, config));
  auto out = proc::Run(base::Context::Background().WithTimeout(20s), {.program = corePath(),
                                                                      .args = {"run", "-test", "-c", path},
                                                                      .out = proc::Stdio::kPipe,
                                                                      .err = proc::Stdio::kPipe});
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : proc::Output{.exitCode = 9999};
}

TEST(Configurations, EachKindIsAcceptedByTheCore) {
  labtest::Scratch scratch{"orv-kinds-"};
  const std::string& dir = scratch.path();
  const std::string host = socksServer(1080);
  auto proxy = xcfg::Build(host, {.Mode = "proxy",
                                  .HealthSocksPort = 10818,
                                  .HealthSocksUser = "h",
                                  .HealthSocksPass = "hp",
                                  .StatsAPIPort = 10085});
  auto tun = xcfg::Build(host, {.Mode = "tun", .HealthSocksPort = 10818});
  auto games = xcfg::Build(host, {.Mode = "proxy",
                                  .GameProcesses = {"Game.exe"},
                                  .GameRoute = "vpn",
                                  .GameBridge = xcfg::SocksAccount{.Port = 20001, .User = "g", .Pass = "gp"}});
  auto ownHost = xcfg::OwnProxyHost({.Type = "socks5", .Host = "192.0.2.7", .Port = 1080}, host);
  ASSERT_TRUE(ownHost) << ownHost.error().Message();
  auto own = xcfg::Build(*ownHost, {.Mode = "proxy"});
  auto idle = xcfg::buildIdle(host, {}, "windows",
                              {.HealthSocksPort = 10818,
                               .GameProcesses = {"Game.exe"},
                               .GameRoute = "vpn",
                               .GameDNS = true,
                               .GameBridge = xcfg::SocksAccount{.Port = 20001, .User = "g", .Pass = "gp"},
                               .GameFallback = xcfg::SocksAccount{.Port = 20002, .User = "f", .Pass = "fp"}});
  for (const auto& [name, config] : std::vector<std::pair<std::string, base::Result<std::string>>>{
           {"proxy", proxy}, {"tun", tun}, {"games", games}, {"own proxy", own}, {"idle", idle}}) {
    ASSERT_TRUE(config) << name << ": " << config.error().Message();
    auto out = testConfig(dir, *config);
    EXPECT_EQ(out.exitCode, 0u) << name << ": " << out.out << out.err;
    EXPECT_NE(out.out.find("Configuration OK."), std::string::npos) << name << ": " << out.out;
  }
}

// The lab: a client core in proxy mode whose exit is one of two server cores, each a SOCKS5 inbound with a direct
// exit, as a VPN server would be.
class LabCore : public testing::Test {
 protected:
  void SetUp() override {
    if (!labtest::InLab()) GTEST_SKIP() << "outside the lab";
    runner = Runner{.Exe = corePath()};
  }
  void TearDown() override {
    for (auto& p : procs) (void)p.Stop();
  }

  Proc start(const std::string& config, const std::string& name) {
    auto path = files::Join(dir, name + ".json");
    EXPECT_TRUE(files::WriteFile(path, config));
    auto p = runner.Start(path);
    EXPECT_TRUE(p) << p.error().Message();
    procs.push_back(*p);
    return *p;
  }
  void serverCore(int port) {
    start(R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
              R"(,"settings":{"auth":"noauth"}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})",
          "server-" + std::to_string(port));
    waitPort(port);
  }
  static void waitPort(int port) {
    const auto address = *net::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
    for (auto ctx = base::Context::Background().WithTimeout(20s); !ctx.Ended(); std::this_thread::sleep_for(20ms)) {
      if (net::ConnectTcp(ctx, address)) return;
    }
    ADD_FAILURE() << "nothing listens on " << port;
  }
  // Downloads through the client core's SOCKS5 port; the number of body bytes, or the failure.
  static base::Result<size_t> download(const std::string& url, int port) {
    http::Client client({.dial =
                             [port](const base::Context& ctx, std::string_view, std::string_view address) {
                               return health::DialSocks(ctx, "127.0.0.1:" + std::to_string(port), address);
                             },
                         .gzip = false});
    auto r = client.Do(base::Context::Background().WithTimeout(20s), {.url = url});
    if (!r) return base::Fail(r.error());
    if (r->status != 200) return base::Fail("HTTP " + std::to_string(r->status));
    return r->body.size();
  }

  labtest::Scratch scratch{"orv-"};  // short: a socket path holds at most 100 bytes
  std::string dir = scratch.path();
  Runner runner;
  std::vector<Proc> procs;
};

TEST_F(LabCore, DownloadMovesTheCounters) {
  serverCore(21200);
  auto built = xcfg::Build(socksServer(21200), {.Mode = "proxy", .SocksPort = 10900, .HTTPPort = 10901});
  ASSERT_TRUE(built) << built.error().Message();

  Live live({.Exe = corePath()}, dir);
  auto ep = live.Endpoint();
  // Wine has no Unix sockets: then there is no live control at all, and the statistics go to a loopback port.
  ASSERT_EQ(ep.has_value(), !labtest::UnderWine());
  auto injected = ep ? live.Inject(*built, *ep, 0) : InjectMetrics(*built, 21285, 0);
  ASSERT_TRUE(injected) << injected.error().Message();
  start(injected->config, "client");
  waitPort(10900);
  const std::string statsAddr = ep ? ep->StatsAddr() : "127.0.0.1:21285";

  auto before = ReadStats(base::Context::Background(), statsAddr, injected->skip);
  ASSERT_TRUE(before) << before.error().Message();
  auto got = download("http://h1.orvanta.test/bytes/300000", 10900);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 300000u);
  auto after = ReadStats(base::Context::Background(), statsAddr, injected->skip);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_GE(after->rx - before->rx, 300000);
  EXPECT_GT(after->tx, before->tx);
  if (ep) live.Release(*ep);
}

TEST_F(LabCore, LivePlanChangesTheExitOfTheSameProcess) {
  if (labtest::UnderWine()) GTEST_SKIP() << "live control needs Unix sockets, which Wine lacks";
  serverCore(21201);
  serverCore(21202);
  Live live({.Exe = corePath()}, dir);
  auto ep = live.Endpoint();
  ASSERT_TRUE(ep);
  auto first = xcfg::Build(socksServer(21201), {.Mode = "proxy", .SocksPort = 10910, .HTTPPort = 10911});
  auto firstInjected = live.Inject(*first, *ep, 0);
  ASSERT_TRUE(firstInjected) << firstInjected.error().Message();
  Proc client = start(firstInjected->config, "client");
  waitPort(10910);
  ASSERT_TRUE(download("http://h1.orvanta.test/bytes/1000", 10910));

  auto state = xcfg::NewLiveState(firstInjected->config);
  ASSERT_TRUE(state) << state.error().Message();
  auto second =
      live.Inject(*xcfg::Build(socksServer(21202), {.Mode = "proxy", .SocksPort = 10910, .HTTPPort = 10911}), *ep, 0);
  ASSERT_TRUE(second);
  auto plan = xcfg::PlanLive(second->config, *state);
  ASSERT_TRUE(plan) << plan.error().Message();
  const auto ctx = base::Context::Background();
  if (!plan->AddOutbounds.empty()) {
    auto added = live.AddOutbounds(ctx, *ep, plan->AddOutbounds);
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto routed = live.Rules(ctx, *ep, plan->Routing);
  ASSERT_TRUE(routed) << routed.error().Text();
  if (!plan->RemoveOutbounds.empty()) {
    auto removed = live.RemoveOutbounds(ctx, *ep, plan->RemoveOutbounds);
    ASSERT_TRUE(removed) << removed.error().Text();
  }

  // The first server goes away: traffic that still arrives leaves through the second, in the same core.
  ASSERT_TRUE(procs[0].Stop());
  auto got = download("http://h1.orvanta.test/bytes/1000", 10910);
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(client.Done().Fired());
  EXPECT_EQ(client.PID(), procs[2].PID());

  // A change of the local side needs a new start, and says why.
  auto other =
      live.Inject(*xcfg::Build(socksServer(21202), {.Mode = "proxy", .SocksPort = 10920, .HTTPPort = 10911}), *ep, 0);
  ASSERT_TRUE(other);
  auto refused = xcfg::PlanLive(other->config, plan->Next);
  ASSERT_FALSE(refused);
  auto reason = xcfg::LiveReason(refused.error());
  ASSERT_TRUE(reason);
  EXPECT_FALSE(reason->empty());
  live.Release(*ep);
}

TEST(LiveControl, CommandsFailWithTheirReasons) {
  labtest::Scratch scratch{"orv-cli-"};
  const std::string& dir = scratch.path();
  const auto ctx = base::Context::Background();
  APIEndpoint loopback{.Listen = "127.0.0.1:10085"};
  auto noControl = Control{.Exe = corePath()}.AddOutbounds(ctx, loopback, "{}");
  ASSERT_FALSE(noControl);
  EXPECT_EQ(noControl.error().Text(), "xray api ado: API ядра без управления (exit -)");

  APIEndpoint live{.Listen = "/nowhere/api.sock", .Path = files::Join(dir, "api.sock"), .Live = true};
  auto missing = Control{.Exe = files::Join(dir, "xray.exe")}.AddOutbounds(ctx, live, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "xray api ado: нет файла ядра (exit -)");

  // The stand-in's own client refuses a routing without rules the way the core's does.
  auto rules = Control{.Exe = corePath(), .Timeout = 2s}.Rules(ctx, live, R"({"routing": null})");
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().Cmd, "adrules");
  EXPECT_EQ(rules.error().Why, "ядро не приняло конфиг") << rules.error().Text();
  EXPECT_NE(rules.error().Exit, "-");
}

TEST(LiveControl, EndpointsAndReasons) {
  auto ep = SocketEndpoint("C:\\ProgramData\\OrvantaVPN\\run\\", "C:\\Program Files\\Orvanta VPN", true);
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_TRUE(ep->Path.starts_with("C:\\ProgramData\\OrvantaVPN\\run\\api-")) << ep->Path;
  EXPECT_EQ(ep->Path.size(), std::string("C:\\ProgramData\\OrvantaVPN\\run\\api-").size() + 32 + 5);
  EXPECT_TRUE(ep->Listen.starts_with("/ProgramData/OrvantaVPN/run/api-")) << ep->Listen;
  EXPECT_EQ(ep->Listen.substr(ep->Listen.size() - 37), ep->Path.substr(ep->Path.size() - 37));
  EXPECT_EQ(ep->StatsAddr(), "unix:" + ep->Path);

  const struct {
    const char* run;
    const char* assets;
    const char* message;
  } refusals[] = {
      {"C:\\ProgramData\\OrvantaVPN\\run", "D:\\Orvanta", "папка данных не на диске папки ядра"},
      {"C:\\Program Data\\run", "C:\\x", "путь сокета API не подходит ядру"},
      {"C:\\ProgramData\\Данные\\run", "C:\\x", "путь сокета API не подходит ядру"},
      {"C:\\a\\very\\deep\\folder\\that\\holds\\the\\data\\of\\the\\service\\run", "C:\\x",
       "путь сокета API длиннее 100 байт"},
  };
  for (const auto& r : refusals) {
    auto e = SocketEndpoint(r.run, r.assets, true);
    ASSERT_FALSE(e) << r.run;
    EXPECT_EQ(e.error().Message(), r.message) << r.run;
  }

  const struct {
    const char* output;
    const char* why;
  } reasons[] = {
      {"failed to dial unix:///x", "нет связи с API ядра"},
      {"failed to decode stdin: x", "ядро не разобрало запрос"},
      {"Failed to build conf: x", "ядро не приняло конфиг"},
      {"config did not have \"routing\" field", "ядро не приняло конфиг"},
      {"rpc error: code = PermissionDenied", "нет доступа к API ядра"},
      {"failed to perform AddRule: rpc error", "ядро отказало"},
      {"something else", "команда не прошла"},
  };
  for (const auto& r : reasons) EXPECT_EQ(CLIWhy(r.output), r.why) << r.output;
}

TEST(Statistics, InjectionAndSums) {
  auto injected = InjectAPI(R"({"Api":{"tag":"old"},"METRICS":{},"policy":{"levels":{}},"inbounds":[
      {"tag":"socks","port":10808},{"tag":"health-in","port":"10818"},{"tag":"kvelo-probe-in","port":1},
      {"tag":"range","port":"1000-2000"},{"tag":"kvelo-game-in","port":2}]})",
                            {.Listen = "/run/api.sock", .Path = "/run/api.sock", .Live = true}, 10818);
  ASSERT_TRUE(injected) << injected.error().Message();
  EXPECT_EQ(injected->skip, (std::vector<std::string>{"health-in", "kvelo-probe-in", "kvelo-game-in"}));
  const std::string& c = injected->config;
  EXPECT_NE(
      c.find(
          R"("api":{"tag":"kvelo-api","listen":"/run/api.sock","services":["StatsService","RoutingService","HandlerService"]})"),
      std::string::npos)
      << c;
  EXPECT_EQ(c.find("old"), std::string::npos);
  EXPECT_EQ(c.find("METRICS"), std::string::npos);
  EXPECT_NE(c.find(R"("policy":{"levels":{},"system":{"statsInboundUplink":true,"statsInboundDownlink":true}})"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find(R"("stats":{})"), std::string::npos);

  EXPECT_EQ(InjectAPI("{}", {}, 0).error().Message(), "конфиг ядра: нет адреса API");
  EXPECT_EQ(InjectMetrics("null", 1, 0).error().Message(), "конфиг ядра: пустой");
  EXPECT_EQ(InjectMetrics(R"({"policy":[]})", 1, 0).error().Message(), "policy: не объект");

  auto counter = [](const std::string& name, uint8_t value) {
    std::string inner = "\x0a" + std::string(1, static_cast<char>(name.size())) + name + "\x10" +
                        std::string(1, static_cast<char>(value));
    return "\x0a" + std::string(1, static_cast<char>(inner.size())) + inner;
  };
  std::string answer = counter("inbound>>>socks>>>traffic>>>downlink", 100) +
                       counter("inbound>>>socks>>>traffic>>>uplink", 40) +
                       counter("inbound>>>health-in>>>traffic>>>downlink", 77) +
                       counter("inbound>>>>>>traffic>>>uplink", 5) + counter("outbound>>>proxy>>>traffic>>>uplink", 9) +
                       std::string("\x0a\x02\x12\x00", 4);  // a counter with no value: zero is left out
  auto stats = ParseQueryStatsResponse(answer);
  ASSERT_TRUE(stats) << stats.error().Message();
  auto sums = SumInbound(*stats, std::vector<std::string>{"health-in"});
  EXPECT_EQ(sums.rx, 100);
  EXPECT_EQ(sums.tx, 40);
  for (const std::string& bad : {std::string("\x0a\x05\x0a"), std::string("\x0b"), std::string("\x00", 1),
                                 std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02")}) {
    EXPECT_FALSE(ParseQueryStatsResponse(bad)) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace xray
