// Endpoints, own sites, canaries, proxies and the tunnel probe against the lab's hosts and stand-in checks.
#include "doctor/probe/reach.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "lab/control/control.hpp"
#include "net/dns/client.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

class ReachLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    env_ = newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  }
  base::Context ctx() const { return base::Context::Background().WithTimeout(60s); }
  NetEnv env_;
};

const EndpointProbe* byHost(const std::vector<EndpointProbe>& all, std::string_view host) {
  for (const auto& p : all)
    if (p.Host == host) return &p;
  return nullptr;
}

TEST_F(ReachLab, TLSVerdictsOfTheEndpoints) {
  env_.endpoint = nullptr;  // the direct TLS probe for every endpoint
  env_.dialer.deny = [](std::string_view host, int) { return host == "203.0.113.31" || host == "2001:db8:113::31"; };
  auto got = probeEndpoints(ctx(), env_,
                            {{.Name = "Ok", .Host = "h1.orvanta.test"},
                             {.Name = "Blocked", .Host = "plain.orvanta.test", .Port = 443},
                             {.Name = "Alert", .Host = "alert.orvanta.test", .Port = 443},
                             {.Name = "Reset", .Host = "reset.orvanta.test", .Port = 443, .SNI = "WWW.Microsoft.com"},
                             {.Name = "Denied", .Host = "h2.orvanta.test", .Port = 443},
                             {.Name = "Nowhere", .Host = "nowhere.orvanta.test", .Port = 443}});
  ASSERT_EQ(got.size(), 5u);  // the denied one is left out
  const EndpointProbe* ok = byHost(got, "h1.orvanta.test");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Port, 443);
  EXPECT_EQ(ok->SNI, "h1.orvanta.test");
  EXPECT_EQ(ok->Verdict, "ok") << ok->Detail;
  EXPECT_GT(ok->TCPms + ok->TLSms, -1);

  const EndpointProbe* plain = byHost(got, "plain.orvanta.test");
  EXPECT_EQ(plain->Verdict, "tls");
  EXPECT_EQ(plain->Detail, "сервер ответил не по TLS");
  EXPECT_TRUE(plain->PlainFrom == "203.0.113.45" || plain->PlainFrom == "2001:db8:113::45") << plain->PlainFrom;
  EXPECT_EQ(plain->Neutral, "tls");

  const EndpointProbe* alert = byHost(got, "alert.orvanta.test");
  EXPECT_EQ(alert->Verdict, "ok");
  EXPECT_EQ(alert->Detail, "сервер ответил отказом TLS");
  EXPECT_EQ(alert->Neutral, "");

  const EndpointProbe* reset = byHost(got, "reset.orvanta.test");
  EXPECT_EQ(reset->Verdict, "tls");
  // A reset that lands before the client's hello has gone out is told once, to the write; the read after it sees
  // the connection's end. Both say that the handshake was cut.
  EXPECT_TRUE(reset->Detail == "соединение сброшено" || reset->Detail == "соединение закрыто") << reset->Detail;
  EXPECT_EQ(reset->PlainFrom, "");
  EXPECT_EQ(reset->Neutral, "");  // its own name is already the neutral one

  const EndpointProbe* nowhere = byHost(got, "nowhere.orvanta.test");
  EXPECT_EQ(nowhere->Verdict, "tcp");
  EXPECT_EQ(nowhere->Detail, "имя не найдено");
}

// The default run asks the endpoint check first, which calls every failed handshake "tls": an alert from the server
// is still an answer, as the direct probe reads it, and a plain reply is still found.
TEST_F(ReachLab, TheEndpointCheckReadsAnAlertAsTheDirectProbeDoes) {
  ASSERT_TRUE(env_.endpoint);
  auto got = probeEndpoints(ctx(), env_,
                            {{.Name = "Alert", .Host = "alert.orvanta.test", .Port = 443},
                             {.Name = "Blocked", .Host = "plain.orvanta.test", .Port = 443}});
  ASSERT_EQ(got.size(), 2u);
  const EndpointProbe* alert = byHost(got, "alert.orvanta.test");
  EXPECT_EQ(alert->Verdict, "ok") << alert->Detail;
  EXPECT_EQ(alert->Detail, "сервер ответил отказом TLS");
  EXPECT_EQ(alert->Neutral, "");
  EXPECT_EQ(alert->PlainFrom, "");
  const EndpointProbe* plain = byHost(got, "plain.orvanta.test");
  EXPECT_EQ(plain->Verdict, "tls");
  EXPECT_EQ(plain->Detail, "сервер ответил не по TLS");
  EXPECT_FALSE(plain->PlainFrom.empty());
  EXPECT_EQ(plain->Neutral, "tls");
}

// Through the core's SOCKS inbound a blocked server looks like a tunnel that carries nothing; the direct steps to the
// tunnel's server tell the failed one, so the report says the server cannot be reached.
TEST_F(ReachLab, ABlockedRunningTunnelIsToldByItsFailedStep) {
  env_.endpoint = nullptr;
  struct Case {
    std::vector<collect::Endpoint> servers;
    std::string verdict;
  };
  const Case cases[] = {
      {{{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 1}}, "tcp"},
      {{{.Name = "Нидерланды", .Host = "reset.orvanta.test", .Port = 443}}, "tls"},
      {{{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 1},
        {.Name = "Нидерланды", .Host = "reset.orvanta.test", .Port = 443}},
       "tls"},
      {{{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 443}}, "zombie"},  // it answers: data just stops
      {{{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 1},
        {.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 443}},
       "zombie"},
      {{}, "zombie"},
  };
  for (const Case& c : cases) {
    TunnelProbe t{.Verdict = "zombie", .Detail = "данных через туннель нет: соединение закрыто"};
    tellServerStep(ctx(), env_, t, c.servers, {});
    EXPECT_EQ(t.Verdict, c.verdict) << c.servers.size() << " " << t.Detail;
    if (c.verdict == "zombie") {
      EXPECT_EQ(t.Detail, "данных через туннель нет: соединение закрыто");
    }
  }
  TunnelProbe t{.Verdict = "zombie", .Detail = "данных через туннель нет: соединение закрыто"};
  tellServerStep(ctx(), env_, t, {{.Host = "h1.orvanta.test", .Port = 1}}, {});
  EXPECT_EQ(t.Detail, "данных через туннель нет: соединение закрыто; до сервера напрямую: соединение отклонено");
  TunnelProbe ok{.Verdict = "ok"};
  tellServerStep(ctx(), env_, ok, {{.Host = "h1.orvanta.test", .Port = 1}}, {});
  EXPECT_EQ(ok.Verdict, "ok");  // only a tunnel that carries nothing is looked into

  // What the endpoint probe found of the same endpoint (its name's case aside) is taken, not asked again: here it
  // found the answering server cut at TLS.
  TunnelProbe known{.Verdict = "zombie"};
  tellServerStep(
      ctx(), env_, known, {{.Host = "h1.orvanta.test", .Port = 443}},
      {{.Host = "H1.orvanta.test", .Port = 443, .SNI = "h1.orvanta.test", .Verdict = "tls", .Detail = "сброс"}});
  EXPECT_EQ(known.Verdict, "tls");
  EXPECT_EQ(known.Detail, "до сервера напрямую: сброс");
}

TEST_F(ReachLab, TheHealthCheckServesUnboundAndAFaultFallsBack) {
  std::atomic<int> inFlight = 0, most = 0;
  env_.endpoint = [&](const base::Context&, std::string_view host, int, std::string_view, bool) -> health::Result {
    int now = ++inFlight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::yield();
    --inFlight;
    if (host == "h1.orvanta.test") throw std::runtime_error("broken check");
    return {.Verdict = "ok", .TCPms = 7, .Detail = "health"};
  };
  std::vector<collect::Endpoint> many(20, {.Host = "h2.orvanta.test"});
  many.push_back({.Host = "h1.orvanta.test"});
  auto got = probeEndpoints(ctx(), env_, many);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_LE(most.load(), 6);
  EXPECT_EQ(got[0].Detail, "health");
  EXPECT_EQ(got[0].TCPms, 7);
  EXPECT_EQ(got[20].Verdict, "ok");  // the direct probe instead
  EXPECT_EQ(got[20].Detail, "");

  auto sites = probeOwnSites(ctx(), env_, {"orvanta.test"});  // never through the health check
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Verdict, "ok");
  EXPECT_EQ(sites[0].Detail, "");
}

TEST_F(ReachLab, CanariesCountAnyAnswer) {
  ASSERT_TRUE(labctl::Script(json::Object{{"host", "vk.com"}, {"path", "/"}, {"status", 451}, {"times", 1}}));
  auto got = probeCanaries(ctx(), env_);
  ASSERT_EQ(got.size(), 6u);
  for (const auto& c : got) EXPECT_TRUE(c.OK) << c.Target << ": " << c.Err;
  EXPECT_EQ(got[0].Kind, "ru");
  EXPECT_EQ(got[2].Target, "vk.com");
  EXPECT_EQ(got[5].Kind, "foreign");

  env_.urls.CanaryRU = {"https://plain.orvanta.test/"};
  env_.urls.CanaryForeign.clear();
  auto blocked = probeCanaries(ctx(), env_);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_FALSE(blocked[0].OK);
  EXPECT_TRUE(blocked[0].Plain);
}

TEST_F(ReachLab, ProxiesListeningOrNot) {
  auto listener = net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  std::string open = (*listener)->LocalEndpoint().ToString();
  env_.dialer.bindIndex = 999;  // a bound dialer would fail: the local one must be used
  auto got = probeProxies(ctx(), env_, {open, "127.0.0.1:1"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Listening);
  EXPECT_EQ(got[0].Addr, open);
  EXPECT_FALSE(got[1].Listening);
}

TEST(Tunnel, StallTestOnlyAfterAWorkingTunnel) {
  NetEnv env = newNetEnv(nullptr);
  int freezes = 0;
  env.freeze = [&](const base::Context&, std::string_view, std::string_view url) -> base::Result<health::Frozen> {
    ++freezes;
    EXPECT_EQ(url, env.urls.Freeze);
    return health::Frozen{.frozen = false, .got = 262144};
  };
  env.viaSocks = [](const base::Context&, std::string_view, const health::Tests&) {
    return health::Result{.Verdict = "zombie", .Detail = "нет ответа сайтов"};
  };
  TunnelProbe zombie = probeTunnel(base::Context::Background(), env, "127.0.0.1:10808");
  EXPECT_EQ(zombie.Verdict, "zombie");
  EXPECT_FALSE(zombie.Frozen);
  EXPECT_EQ(freezes, 0);

  env.viaSocks = [](const base::Context&, std::string_view, const health::Tests&) {
    return health::Result{.Verdict = "ok", .HTTPms = 120, .SitesOK = 3, .Sites = 3};
  };
  TunnelProbe ok = probeTunnel(base::Context::Background(), env, "127.0.0.1:10808");
  EXPECT_EQ(ok.SitesOK, 3);
  ASSERT_TRUE(ok.Frozen);
  EXPECT_FALSE(*ok.Frozen);
  EXPECT_EQ(ok.Got, 262144);

  env.freeze = [](const base::Context&, std::string_view, std::string_view) -> base::Result<health::Frozen> {
    return base::Fail(base::Error("health: no answer", base::errc::kTimeout));
  };
  TunnelProbe noAnswer = probeTunnel(base::Context::Background(), env, "127.0.0.1:10808");
  EXPECT_FALSE(noAnswer.Frozen);
  EXPECT_EQ(noAnswer.FreezeErr, "нет ответа");

  env.viaSocks = [](const base::Context&, std::string_view, const health::Tests&) -> health::Result {
    throw std::logic_error("broken");
  };
  TunnelProbe broken = probeTunnel(base::Context::Background(), env, "127.0.0.1:10808");
  EXPECT_EQ(broken.Verdict, "error");
  EXPECT_EQ(broken.Detail, "проверка туннеля недоступна");
  TunnelProbe via = probeTunnelVia(base::Context::Background(),
                                   [](const base::Context&) -> health::Result { throw std::logic_error("broken"); });
  EXPECT_EQ(via.Detail, "проверка туннеля недоступна");
}

}  // namespace
}  // namespace doctor::probe
