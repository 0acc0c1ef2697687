// The per-server check: which outbounds of the profiles it takes, and working, dead and stalling servers told apart
// through the lab's stand-in core.
#include "doctor/probe/deep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "core/health/socks.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/testing.hpp"
#include "net/dns/client.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

collect::ProfileConfig profile(const std::string& id, const std::string& outbounds, const std::string& extra = "") {
  return {.ID = id,
          .Name = "Профиль " + id,
          .Config = *json::Raw::From(R"({"outbounds":[)" + outbounds + "]" + extra + "}")};
}

std::string socksOutbound(const std::string& tag, const std::string& host, int port, const std::string& more = "") {
  return R"({"tag":")" + tag + R"(","protocol":"socks","settings":{"servers":[{"address":")" + host + R"(","port":)" +
         std::to_string(port) + "}]}" + more + "}";
}

TEST(DeepPlan, ProxyOutboundsOnceEachWithTheirProfiles) {
  const std::string tls =
      R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"A.test"}})";
  auto plan = deepPlan({
      profile(
          "one",
          R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.test","port":443}]})" + tls + "}," +
              R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"},)" +
              R"({"tag":"proxy-1","protocol":"hysteria2","settings":{"servers":[{"address":"h.test","port":443}]}},)" +
              socksOutbound("proxy-2", "k.test", 443, R"(,"streamSettings":{"network":"mKCP"})") + "," +
              socksOutbound("other", "o.test", 1080)),
      // The same server in any letter case, and a second one: a balancer.
      profile("two", R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"A.TEST","port":443}]},)"
                     R"("streamSettings":{"security":"reality","realitySettings":{"serverName":"a.test"}}},)" +
                         socksOutbound("proxy-1", "b.test", 1080)),
      profile("three", socksOutbound("proxy", "c.test", 1080), R"(,"routing":{"balancers":[{"tag":"auto"}]})"),
      {.ID = "broken", .Config = *json::Raw::From(R"("not an object")")},
  });
  ASSERT_EQ(plan.servers.size(), 3u);
  EXPECT_EQ(plan.servers[0].probe.Host, "a.test");
  EXPECT_EQ(plan.servers[0].probe.SNI, "A.test");
  EXPECT_EQ(plan.servers[0].probe.Name, "Профиль one");
  EXPECT_EQ(plan.servers[1].probe.Host, "b.test");
  EXPECT_EQ(plan.servers[2].probe.Port, 1080);
  ASSERT_EQ(plan.profiles.size(), 4u);
  EXPECT_EQ(plan.profiles[0].Servers, std::vector<int>({0}));
  EXPECT_FALSE(plan.profiles[0].Balancer);
  EXPECT_EQ(plan.profiles[1].Servers, std::vector<int>({0, 1}));
  EXPECT_TRUE(plan.profiles[1].Balancer);
  EXPECT_TRUE(plan.profiles[2].Balancer);
  EXPECT_TRUE(plan.profiles[3].Servers.empty());
}

// The core's other names for direct and block, in any case, lead to no server, whatever their settings say.
TEST(DeepPlan, TheCoresOtherNamesForDirectAndBlockAreLocal) {
  auto plan = deepPlan({profile(
      "p", R"({"tag":"proxy","protocol":"Direct","settings":{"servers":[{"address":"d.test","port":53}]}},)"
           R"({"tag":"proxy-1","protocol":"block","settings":{"servers":[{"address":"b.test","port":53}]}})")});
  EXPECT_TRUE(plan.servers.empty());
}

TEST(DeepPlan, EndpointsOfTheProfilesThenTheCallersOwn) {
  collect::Options options{
      .Endpoints = {{.Name = "Старый", .Host = "B.test", .Port = 1080},  // a server of the plan: listed once
                    {.Name = "Свой", .Host = "own.test", .Port = 443},
                    {.Name = "профиль udp", .Host = "x.test", .Port = 1},  // named like a profile never probed
                    {.Name = "Другой", .Host = "H.test", .Port = 443}},    // addressed like one
      .Profiles = {
          profile("bal", socksOutbound("proxy", "a.test", 1080) + "," + socksOutbound("proxy-1", "b.test", 1080)),
          profile("single", socksOutbound("proxy", "b.test", 1080)),
          {.ID = "udp",
           .Name = "Профиль UDP",
           .Config = *json::Raw::From(
               R"({"outbounds":[{"tag":"proxy","protocol":"hysteria2","settings":{"servers":[{"address":"h.test","port":443}]}}]})")},
      }};
  auto got = endpointsWithProfiles(options);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Host, "a.test");
  EXPECT_EQ(got[0].Name, "Профиль bal");
  EXPECT_EQ(got[1].Host, "b.test");
  EXPECT_EQ(got[1].Name, "Профиль single");  // the profile that is no balancer names the shared server
  EXPECT_EQ(got[2].Host, "own.test");

  options.Profiles.clear();
  EXPECT_EQ(endpointsWithProfiles(options).size(), 4u);
}

// One server is one endpoint whether the service's list names it or a profile does: a server without a TLS or
// REALITY name is probed with its xhttp host, else its host, the name the service gives it too.
TEST(DeepPlan, OneServerIsOneEndpointWhoeverNamesIt) {
  struct Case {
    std::string what, outbound;
    collect::Endpoint caller;  // as the service lists the same server
    std::string host, sni;
  };
  const Case cases[] = {
      {"shadowsocks",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"ss.test","port":8388}]}})",
       {.Name = "SS", .Host = "ss.test", .Port = 8388, .SNI = "ss.test"},
       "ss.test",
       "ss.test"},
      {"plain vmess over xhttp",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"vm.test","port":80}]},)"
       R"("streamSettings":{"network":"xhttp","xhttpSettings":{"host":"front.test"}}})",
       {.Name = "VM", .Host = "vm.test", .Port = 80, .SNI = "front.test"},
       "vm.test",
       "front.test"},
      {"a caller's endpoint without a name",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":" ss.test ","port":8388}]}})",
       {.Name = "SS", .Host = "SS.test", .Port = 8388},
       "ss.test",
       "ss.test"},
  };
  for (const Case& c : cases) {
    collect::Options options{.Endpoints = {c.caller}, .Profiles = {profile("p", c.outbound)}};
    auto got = endpointsWithProfiles(options);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Host, c.host) << c.what;
    EXPECT_EQ(got[0].SNI, c.sni) << c.what;
  }
}

// Profiles in Kyrgyzstan are left out, by country or by name, and so is every server address they use, in whichever
// profile it appears; the caller's endpoints named or addressed like them are not probed either.
TEST(DeepPlan, LeavesOutKyrgyzstan) {
  auto kg = profile("kg", socksOutbound("proxy", "K.test", 1080));
  kg.Country = "kg";
  auto flag = profile("flag", socksOutbound("proxy", "f.test", 1080));
  flag.Name = "Сервер \U0001F1F0\U0001F1EC";
  auto capital = profile("capital", socksOutbound("proxy", "b.test", 1080));
  capital.Name = "Bishkek 2";
  capital.Country = "DE";
  collect::Options options{
      .Endpoints = {{.Name = "Bishkek 2", .Host = "x.test", .Port = 1},
                    {.Name = "Другой", .Host = "k.test", .Port = 8443},
                    {.Name = "Свой", .Host = "own.test", .Port = 443}},
      .Profiles = {
          kg, profile("shares", socksOutbound("proxy", "k.test", 443) + "," + socksOutbound("proxy-1", "ok.test", 443)),
          flag, capital, profile("fine", socksOutbound("proxy", "c.test", 443))}};
  DeepPlan plan = deepPlan(options.Profiles);
  ASSERT_EQ(plan.profiles.size(), 2u);
  EXPECT_EQ(plan.profiles[0].ID, "shares");
  EXPECT_EQ(plan.profiles[1].ID, "fine");
  std::vector<std::string> hosts;
  for (const DeepServer& d : plan.servers) hosts.push_back(d.probe.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"ok.test", "c.test"}));

  std::vector<std::string> probed;
  for (const collect::Endpoint& e : endpointsWithProfiles(options)) probed.push_back(e.Host);
  EXPECT_EQ(probed, (std::vector<std::string>{"ok.test", "c.test", "own.test"}));
}

TEST(ProbeDeep, NothingToCheckAndTheCoresErrors) {
  const auto bg = base::Context::Background();
  NetEnv env = newNetEnv(nullptr);
  collect::Options none;
  EXPECT_FALSE(probeDeep(bg, env, "", none));
  none.Profiles = {profile("d", R"({"tag":"direct","protocol":"freedom"})")};
  none.XrayPath = "xray";
  EXPECT_FALSE(probeDeep(bg, env, "", none));

  collect::Options missing{.Profiles = {profile("p", socksOutbound("proxy", "vpn.orvanta.test", 1080))},
                           .XrayPath = files::Join(files::DirName(*files::ModulePath()), "no-such-core.exe")};
  auto gone = probeDeep(bg, env, "", missing);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Err, kXrayMissing);
  ASSERT_EQ(gone->Servers.size(), 1u);
  EXPECT_EQ(gone->Servers[0].Verdict, "");

  // Past a VPN, a server whose address is not found there is left unchecked and counted; the core never starts.
  env.dialer.resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<net::IpAddress>> {
    return std::vector<net::IpAddress>{*net::IpAddress::Parse("198.18.0.7")};
  };
  env.startXray = [](auto&&...) -> base::Result<std::unique_ptr<collect::RunningCore>> {
    ADD_FAILURE() << "no server to check";
    return base::Fail("unexpected");
  };
  auto past = probeDeep(bg, env, "Ethernet", missing);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->Unresolved, 1);
  EXPECT_EQ(past->Servers[0].Detail, kNoAddressPastVPN);
  EXPECT_EQ(past->Err, "");
}

// The lab: a working server (the lab's VPN), a dead one (a port nobody serves) and a stalling one (a second
// stand-in core that stops every connection after 16 KiB), all in one run of the stand-in core.
class DeepLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    env_ = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
    env_.urls.DeepProbe = "https://www.gstatic.com/generate_204";
    env_.urls.DeepSites = {"https://h1.orvanta.test/bytes/2000"};
    env_.urls.Freeze = "https://h1.orvanta.test/bytes/300000";
    auto l = net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    stallPort_ = (*l)->LocalEndpoint().port;
    (*l)->Close();
    const std::string config = R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                               std::to_string(stallPort_) + R"(}],"outbounds":[{"protocol":"freedom"}]})";
    std::vector<std::string> env = proc::Environment();
    env.push_back("LAB_XRAY_STALL_KIB=16");
    auto started = proc::Process::Start(
        {.program = xray(), .args = {"run", "-c", "stdin:"}, .env = env, .in = proc::Stdio::kPipe});
    ASSERT_TRUE(started) << started.error().Message();
    stalling_ = *started;
    ASSERT_TRUE(stalling_->Stdin()->Write(base::Context::Background(), config));
    ASSERT_TRUE(stalling_->Stdin()->CloseWrite());
    auto ready = base::Context::Background().WithTimeout(20s);
    while (!net::ConnectTcp(ready, *net::Endpoint::Parse("127.0.0.1:" + std::to_string(stallPort_)))) {
      ASSERT_FALSE(ready.Ended()) << "the stalling server did not start";
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    if (stalling_) (void)stalling_->Kill();
  }
  static std::string xray() {
    auto self = *files::ModulePath();
    return files::Join(files::DirName(self), self.ends_with(".exe") ? "xray.exe" : "xray");
  }
  std::vector<collect::ProfileConfig> profiles() const {
    return {profile("good", socksOutbound("proxy", "vpn.orvanta.test", 1080)),
            profile("dead", socksOutbound("proxy", "plain.orvanta.test", 1080)),
            profile("stall", socksOutbound("proxy", "127.0.0.1", stallPort_))};
  }

  NetEnv env_;
  int stallPort_ = 0;
  std::optional<proc::Process> stalling_;
};

TEST_F(DeepLab, WorkingDeadAndStallingServers) {
  auto got =
      probeDeep(base::Context::Background(), env_, "", collect::Options{.Profiles = profiles(), .XrayPath = xray()});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Err, "");
  ASSERT_EQ(got->Servers.size(), 3u);
  const collect::ServerProbe &good = got->Servers[0], &dead = got->Servers[1], &stall = got->Servers[2];
  EXPECT_EQ(good.Verdict, "ok") << good.Detail;
  EXPECT_FALSE(good.Frozen);
  EXPECT_GT(good.HTTPms, 0);
  EXPECT_EQ(good.SitesOK, 1);
  EXPECT_EQ(dead.Verdict, "tcp") << dead.Detail;
  EXPECT_EQ(dead.Detail, "TCP: соединение отклонено");
  // Its short probe passes, but its data stops after the first kilobytes: it does not work.
  EXPECT_EQ(stall.Verdict, "zombie") << stall.Detail;
  EXPECT_TRUE(stall.Frozen);
  EXPECT_EQ(got->Profiles.size(), 3u);
}

// A host's own core as a test opens one: the lab's core with one inbound, routed to the given outbound.
class LabHostCore final : public collect::CoreDialer {
 public:
  LabHostCore(std::unique_ptr<collect::RunningCore> core, std::string socks)
      : core_(std::move(core)), socks_(std::move(socks)) {}
  base::Result<base::StreamPtr> Dial(const base::Context& ctx, std::string_view network,
                                     std::string_view address) override {
    if (network != "tcp") return base::Fail("only TCP");
    return health::DialSocks(ctx, socks_, address);
  }
  void Close() override { core_.reset(); }

 private:
  std::unique_ptr<collect::RunningCore> core_;
  std::string socks_;
};

// A host's own server check: its core is opened on each server's outbound, and closed after the check; its profiles
// replace the options'. The stall test is left out on request, and while the device is on a mobile network.
TEST_F(DeepLab, InProcessCheckThroughItsHook) {
  struct Case {
    bool noDownload;
    std::string netNow;  // empty: no callback
    bool stallSeen;
  };
  for (const Case& c : {Case{true, "", false}, Case{false, "cellular", false}, Case{false, "wifi", true}}) {
    std::mutex mu;
    std::vector<std::string> given;
    collect::Options options{.Profiles = {profile("ignored", socksOutbound("proxy", "ignored.test", 1))}};
    if (!c.netNow.empty()) options.NetNow = [&] { return c.netNow; };
    options.ServerCheck = collect::ServerCheck{
        .Profiles = {profiles()[0], profiles()[2]},
        .Open = [&](const base::Context& ctx,
                    const std::vector<std::string>& outbounds) -> base::Result<collect::CoreDialerPtr> {
          {
            std::lock_guard lock(mu);
            given.insert(given.end(), outbounds.begin(), outbounds.end());
          }
          auto outbound = json::Parse(outbounds.at(0));
          auto port = freeLoopbackPort();
          if (!outbound || !port) return base::Fail("no outbound or port");
          DeepPlan plan{.servers = {DeepServer{.outbound = *outbound}}};
          auto core = startXray(ctx, xray(), "", deepConfig(plan, {*port}, "u", "p"), {*port});
          if (!core) return base::Fail(core.error());
          return std::make_shared<LabHostCore>(
              std::move(*core), health::SocksAddrWithAuth("127.0.0.1:" + std::to_string(*port), "u", "p"));
        },
        .NoDownload = c.noDownload};
    auto got = probeDeep(base::Context::Background(), env_, "", options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Err, "");
    ASSERT_EQ(got->Servers.size(), 2u);
    EXPECT_EQ(got->Servers[0].Verdict, "ok") << got->Servers[0].Detail;
    EXPECT_EQ(got->Servers[1].Frozen, c.stallSeen) << c.netNow;
    EXPECT_EQ(got->Servers[1].Verdict, c.stallSeen ? "zombie" : "ok") << got->Servers[1].Detail;
    ASSERT_EQ(given.size(), 2u) << "one outbound for each server";
    std::sort(given.begin(), given.end());
    EXPECT_NE(given[0].find(R"("address":"127.0.0.1")"), std::string::npos) << given[0];
    EXPECT_NE(given[1].find(R"("address":"vpn.orvanta.test")"), std::string::npos) << given[1];
  }

  // A core that cannot be opened fails its server, not the run.
  collect::Options refused{
      .ServerCheck = collect::ServerCheck{
          .Profiles = {profiles()[0]},
          .Open = [](const base::Context&, const std::vector<std::string>&) -> base::Result<collect::CoreDialerPtr> {
            return base::Fail("занято");
          }}};
  auto got = probeDeep(base::Context::Background(), env_, "", refused);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Servers.size(), 1u);
  EXPECT_EQ(got->Servers[0].Verdict, "error");
  EXPECT_EQ(got->Servers[0].Detail, "ядро не открылось: занято");
}

}  // namespace
}  // namespace doctor::probe
