// Tests of the tunnel probe and the endpoint check: the verdict texts on their own, then each verdict against the
// lab's servers, through the lab's stand-in core where a tunnel is needed.
#include "core/health/health.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/syserr.hpp"
#include "core/health/socks.hpp"
#include "core/health/testing_test.hpp"
#include "core/internal/netx/netx.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace win = base::win;

// LimitDetail caps a detail at 200 characters with the ellipsis included, so 250 letters come back
// as 199 plus "…".
TEST(Verdicts, DetailLimitAndMilliseconds) {
  std::string detail(250, 'a');
  EXPECT_EQ(LimitDetail(detail), std::string(199, 'a') + "…");
  // 400 bytes hold 200 two-byte letters. A limit counted in bytes would cut this string, possibly
  // in the middle of a letter.
  std::string cyrillic(200 * 2, '\0');
  for (size_t i = 0; i < cyrillic.size(); i += 2) cyrillic[i] = '\xd0', cyrillic[i + 1] = '\xb6';
  EXPECT_EQ(LimitDetail(cyrillic), cyrillic);  // 200 characters fit
  // Millis rounds to the nearest millisecond with halves going up: 1.499 ms gives 1 and 1.5 ms
  // gives 2.
  EXPECT_EQ(Millis(1499us), 1);
  EXPECT_EQ(Millis(1500us), 2);
  EXPECT_EQ(Millis(150ms), 150);
}

TEST(Verdicts, FailedConnects) {
  const auto live = base::Context::Background();
  // The rows split by whose fault the failure is. Lookup, adapter, network and firewall errors say
  // nothing about the server and give kError, while a refusal or a time-out gives kTCP.
  const struct {
    const char* name;
    base::Error error;
    std::string_view verdict;
    const char* detail;
  } cases[] = {
      {"lookup", base::Error("нет такого имени", base::errc::kNotFound).Wrap("lookup", dns::kDns), verdict::kError,
       "TCP не проверить: имя не найдено (DNS)"},
      {"no adapter", base::Error("directdial: нет физического адаптера с выходом в сеть", netx::kLocalFault),
       verdict::kError, "TCP не проверить: нет физического сетевого адаптера"},
      {"no network", base::SystemError("connect", win::kWsaNetUnreachable), verdict::kError,
       "TCP не проверить: нет сети у компьютера"},
      {"blocked", base::SystemError("connect", win::kWsaAccess), verdict::kError,
       "TCP не проверить: соединение запрещено на компьютере (фаервол или антивирус)"},
      {"refused", base::SystemError("connect", win::kWsaConnRefused), verdict::kTCP, "TCP: соединение отклонено"},
      {"timeout", base::Error("dial", base::errc::kDeadline), verdict::kTCP, "TCP: таймаут 5 с"},
  };
  for (const auto& c : cases) {
    auto r = DialFailed(live, c.error);
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
  }
  // An ended context outranks the error itself: the same refusal that gave kTCP above now reads as
  // an interrupted check.
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(DialFailed(cancelled, base::SystemError("connect", win::kWsaConnRefused)).Detail, "проверка прервана");
}

TEST(EndpointVia, BadAddressesMakeNoConnection) {
  // The rows are an empty host, a host that is empty once spaces and brackets are gone, and the
  // ports just outside 1 to 65535. They are turned down before any dialing, so this test needs no
  // lab.
  for (auto [host, port] :
       std::vector<std::pair<std::string, int>>{{"", 443}, {" [] ", 443}, {"a.test", 0}, {"a.test", 65536}}) {
    auto r = EndpointVia(base::Context::Background(), nullptr, host, port, "");
    EXPECT_EQ(r.Verdict, verdict::kError) << host << ":" << port;
    EXPECT_EQ(r.Detail, "неверный адрес сервера");
  }
}

TEST(ViaSocks, InboundThatRefusesIsALocalFault) {
  std::string closed;
  {
    // The server lives only for this block. Its address outlives it, which leaves a loopback port
    // where nobody listens.
    testing_peer::ScriptServer gone([](const base::Context&, base::Stream&) {});
    closed = gone.Address();
  }
  auto r = ViaSocks(base::Context::Background(), closed, {.Sites = std::vector<std::string>{}});
  EXPECT_EQ(r.Verdict, verdict::kError);
  // Local tells a fault of the core's own inbound on this computer from a fault of the tunnel
  // behind it.
  EXPECT_TRUE(r.Local);
  EXPECT_EQ(r.Detail, "не проверить туннель: xray не принял соединение (соединение отклонено)");
}

// The lab: its servers, its authority, and the stand-in core as the tunnel.
class Lab : public testing::Test {
 protected:
  void SetUp() override {
    // The skip ends the test before its body, but googletest still runs TearDown.
    if (!labtest::InLab()) GTEST_SKIP() << "outside the lab";
  }
  void TearDown() override {
    // The optional is empty when the test was skipped or never started a core, so it is tested
    // before the kill.
    if (core) (void)core->Kill();
  }

  // A stand-in core with one SOCKS5 inbound and a direct exit; env adds its fault settings.
  std::string startCore(int port, std::vector<std::string> env = {}) {
    // The login and password here must match those handed to SocksAddrWithAuth at the end, or the
    // inbound would refuse the probe.
    const std::string config = R"({"inbounds":[{"tag":"health-in","protocol":"socks","listen":"127.0.0.1","port":)" +
                               std::to_string(port) +
                               R"(,"settings":{"auth":"password","accounts":[{"user":"u","pass":"p+w"}]}}],
                               "outbounds":[{"tag":"direct","protocol":"freedom"}]})";
    auto path = scratch / ("core-" + std::to_string(port) + ".json");
    EXPECT_TRUE(files::WriteFile(path, config));
    auto self = *files::ModulePath();
    auto exe = files::Join(files::DirName(self), self.ends_with(".exe") ? "xray.exe" : "xray");
    proc::Command command{.program = exe, .args = {"run", "-c", path}};
    // A custom environment gets PATH and SystemRoot added by hand. Either may be missing, and
    // building a string from a null pointer is undefined, hence the checks.
    if (!env.empty()) {
      if (auto p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
      if (auto r = std::getenv("SystemRoot")) env.push_back(std::string("SystemRoot=") + r);
      command.env = env;
    }
    auto started = proc::Process::Start(command);
    EXPECT_TRUE(started) << started.error().Message();
    core = *started;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The process is running before it listens, so the port is tried every 20 ms for up to 20 s.
    // If it never opens, the loop just ends and the probe that follows reports the failure.
    for (auto ctx = base::Context::Background().WithTimeout(20s); !ctx.Ended();) {
      if (net::ConnectTcp(ctx, *net::Endpoint::Parse(address))) break;
      std::this_thread::sleep_for(20ms);
    }
    return SocksAddrWithAuth(address, "u", "p+w");
  }

  labtest::Scratch scratch{"orv-health-"};
  // Holds one process, and TearDown kills only that one, so call startCore once per test.
  std::optional<proc::Process> core;
};

TEST_F(Lab, ProbeOkAndSlow) {
  // The Lab tests each use a port of their own, so a core that is still shutting down can't block
  // the next one.
  auto socks = startCore(21101);
  auto ok = ViaSocks(base::Context::Background(), socks, {.Sites = std::vector<std::string>{}});
  EXPECT_EQ(ok.Verdict, verdict::kOk) << ok.Detail;
  EXPECT_GT(ok.HTTPms, 0);
  EXPECT_EQ(ok.Sites, 0);
  EXPECT_EQ(ok.Detail, "");

  // A 404 counts as a working site, because the answer proves that data came through the tunnel.
  // Both sites therefore count in SitesOK.
  auto sites = ViaSocks(
      base::Context::Background(), socks,
      {.Sites = std::vector<std::string>{"https://h1.orvanta.test/status/404", "https://h2.orvanta.test/bytes/1000"}});
  EXPECT_EQ(sites.Verdict, verdict::kOk) << sites.Detail;
  EXPECT_EQ(sites.SitesOK, 2);

  auto slow = ViaSocks(base::Context::Background(), socks,
                       {.ProbeURL = "https://h1.orvanta.test/slow/3200", .Sites = std::vector<std::string>{}});
  EXPECT_EQ(slow.Verdict, verdict::kSlow);
  // Only the start of the text is compared, since the measured time is 3200 ms plus whatever the
  // connection adds.
  EXPECT_TRUE(slow.Detail.starts_with("ответ 3")) << slow.Detail;
  EXPECT_GE(slow.HTTPms, 3200);
}

TEST_F(Lab, ProbeZombieWhenEverySiteStalls) {
  auto socks = startCore(21102);
  auto r = ViaSocks(base::Context::Background(), socks,
                    {.Sites = std::vector<std::string>{"https://h1.orvanta.test/stall?length=300000&after=16384",
                                                       "https://h2.orvanta.test/stall?length=300000&after=10000"},
                     .Timeout = 2s});
  // Both sites send something and then stall, one after 16384 bytes and one after 10000. The probe
  // address itself answers, so the sites alone bring about this verdict.
  EXPECT_EQ(r.Verdict, verdict::kZombie);
  EXPECT_EQ(r.Detail, "данные встают после ~16 КБ: сайты оборвались (таймаут)");

  // One site that stalls beside one that completes is no zombie; a site cut after 64 KiB is only a note.
  auto mixed = ViaSocks(base::Context::Background(), socks,
                        {.Sites = std::vector<std::string>{"https://h1.orvanta.test/stall?length=300000&after=20000",
                                                           "https://h1.orvanta.test/stall?length=300000&after=200000",
                                                           "https://h2.orvanta.test/bytes/1000"},
                         .Timeout = 2s});
  EXPECT_EQ(mixed.Verdict, verdict::kOk);
  // The "2" in the text is the Timeout given above. Of the three sites only the one that completes
  // counts in SitesOK.
  EXPECT_EQ(mixed.Detail, "сайт не догрузился за 2 с");
  EXPECT_EQ(mixed.SitesOK, 1);
}

TEST_F(Lab, ProbeZombieWhenNothingAnswers) {
  auto socks = startCore(21103);
  // The lab plays some of the default sites, so the sites here are silent ones of its own.
  auto r = ViaSocks(base::Context::Background(), socks,
                    {.ProbeURL = "https://hang.orvanta.test/",
                     .Sites = std::vector<std::string>{"https://hang.orvanta.test/1", "https://hang.orvanta.test/2",
                                                       "https://hang.orvanta.test/3"},
                     .Timeout = 1s});
  EXPECT_EQ(r.Verdict, verdict::kZombie);
  EXPECT_EQ(r.Detail, "данных через туннель нет: таймаут");
  EXPECT_EQ(r.Sites, 3);
  // The probe address twice and the first site: about three time-outs, not five.
  EXPECT_LT(r.Duration, 4500ms);
}

TEST_F(Lab, CancelledProbeReturnsAtOnce) {
  auto socks = startCore(21104);
  auto ctx = base::Context::Background().WithCancel();
  // The cancel arrives 300 ms into a request that would otherwise hang, so the probe has to notice
  // it in the middle of a wait.
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto r = ViaSocks(ctx, socks, {.ProbeURL = "https://hang.orvanta.test/"});
  // Joined before the checks, because destroying a thread that is still joinable terminates the
  // program.
  cancel.join();
  EXPECT_EQ(r.Verdict, verdict::kError);
  EXPECT_EQ(r.Detail, "проверка прервана");
  EXPECT_LT(r.Duration, 5s);
}

TEST_F(Lab, FreezeTellsAnEarlyStallFromALateOne) {
  auto socks = startCore(21105);
  const auto ctx = base::Context::Background();
  // The 3 s deadline is what ends the wait on a stalled body. Running into it is a measurement and
  // not an error, so the result still holds a value.
  auto early = Freeze16K(ctx.WithTimeout(3s), socks, "https://h1.orvanta.test/stall?length=300000&after=16384");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_TRUE(early->frozen);
  EXPECT_EQ(early->got, 16384);
  // The same stall after 100000 bytes is not the early freeze looked for, so frozen stays false
  // although the body never completes.
  auto late = Freeze16K(ctx.WithTimeout(3s), socks, "https://h1.orvanta.test/stall?length=300000&after=100000");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE(late->frozen);
  auto whole = Freeze16K(ctx, socks, "https://h2.orvanta.test/bytes/300000");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_FALSE(whole->frozen);
  EXPECT_EQ(whole->got, 300000);

  // An answer that can't show a freeze, such as a 1000-byte body or a 404, gives an error rather
  // than frozen = false.
  for (const char* url : {"https://h1.orvanta.test/bytes/1000", "https://h1.orvanta.test/status/404"}) {
    auto refused = Freeze16K(ctx, socks, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().Message().starts_with("health: ")) << refused.error().Message();
  }
  EXPECT_EQ(Freeze16K(ctx, socks, "https://h1.orvanta.test/status/404").error().Message(), "health: HTTP 404");
  auto noInbound = Freeze16K(ctx, "127.0.0.1:1", "https://h1.orvanta.test/bytes/1000");
  ASSERT_FALSE(noInbound);
  EXPECT_EQ(noInbound.error().Message(), "health: xray не принял соединение (соединение отклонено)");
}

TEST_F(Lab, EndpointVerdicts) {
  // The certificate rows stay kOk with a note in Detail. The hang row connects over TCP but never
  // finishes TLS, and the blackhole row never connects. Their limits of 6 s and 5 s make this test
  // take at least 11 s.
  const struct {
    const char* host;
    int port;
    std::string_view verdict;
    const char* detail;
  } cases[] = {
      {"h1.orvanta.test", 443, verdict::kOk, ""},
      {"203.0.113.41", 443, verdict::kOk, "сертификат неизвестный издатель (подмена или самоподписанный)"},
      {"wrong-name.orvanta.test", 443, verdict::kOk, "сертификат выдан на другое имя"},
      {"h1.orvanta.test", 80, verdict::kTLS, "TLS: ошибка TLS"},
      {"hang.orvanta.test", 443, verdict::kTLS, "TLS: таймаут 6 с"},
      {"blackhole.orvanta.test", 443, verdict::kTCP, "TCP: таймаут 5 с"},
      {"no-such-host.orvanta.test", 443, verdict::kError, "TCP не проверить: имя не найдено (DNS)"},
  };
  for (const auto& c : cases) {
    auto r = EndpointVia(base::Context::Background(), nullptr, c.host, c.port, "");
    EXPECT_EQ(r.Verdict, c.verdict) << c.host << ":" << c.port;
    EXPECT_EQ(r.Detail, c.detail) << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace health
