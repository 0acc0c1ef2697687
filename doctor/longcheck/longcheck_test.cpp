// The long test: its tally, the route tracer's lines, and, in the lab with a
// shortened tuning, all ten sections, a stalling server found, the deny list kept and a cancel answered.
#include "doctor/longcheck/longcheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/json/record.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/testing.hpp"
#include "net/dns/client.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace doctor::longcheck {
namespace {

using namespace std::chrono_literals;

// Needs neither the lab nor a network: summarize and parseHops work on the values given here.
TEST(LongCheck, TallyAndHops) {
  // The fifth row returns to the key of the first two after other keys have come between, so the
  // tally has to group by section, target, port and variant and not by neighbouring rows. The
  // third row differs from the first in its port alone and still gets an entry of its own.
  std::vector<ipc::LongRow> rows = {
      {.sec = "RAW_CORE", .target = "a.test", .port = 443, .var = "tls", .tryNo = 1, .out = "ok"},
      {.sec = "RAW_CORE", .target = "a.test", .port = 443, .var = "tls", .tryNo = 2, .out = "tcp"},
      {.sec = "RAW_CORE", .target = "a.test", .port = 8443, .var = "tls", .tryNo = 1, .out = "ok"},
      {.sec = "TUNNEL_WAIT", .target = "a.test", .port = 443, .var = "direct", .out = "stalled_at"},
      {.sec = "RAW_CORE", .target = "a.test", .port = 443, .var = "tls", .tryNo = 3, .out = "ok"},
  };
  auto sum = summarize(rows);
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_EQ(sum[0].tries, 3);
  EXPECT_EQ(sum[0].ok, 2);
  // The outcome counts add up to the tries, 2 + 1 = 3; a probe's verdict word such as "tcp" is
  // counted under its own name.
  EXPECT_EQ(sum[0].outs, (std::map<std::string, int64_t>{{"ok", 2}, {"tcp", 1}}));
  EXPECT_EQ(sum[1].port, 8443);
  EXPECT_EQ(sum[2].ok, 0);
  EXPECT_EQ(sum[2].outs.at("stalled_at"), 1);

  // A hop line starts with one or two digits and then white space. The heading holds an address
  // but no leading number, and "123 not a hop" has a third digit where the space must be, so
  // neither becomes a hop.
  const std::string trace =
      "\r\nTracing route to vpn.test [203.0.113.50]\r\nover a maximum of 30 hops:\r\n\r\n"
      "  1    <1 ms    <1 ms    <1 ms  192.168.1.1 \r\n"
      "  2     *        *        *     Request timed out.\r\n"
      "  3    12 ms    11 ms    12 ms  203.0.113.50 \r\n"
      "123 not a hop\r\n\r\nTrace complete.\r\n";
  // Hop 2 timed out and has no address; it stays in the list as "2:*", so the numbering shows the
  // gap.
  EXPECT_EQ(parseHops(trace), (std::vector<std::string>{"1:192.168.1.1", "2:*", "3:203.0.113.50"}));
}

// The core is expected beside the test binary; the binary's own ".exe" ending decides which file
// name to look for.
std::string xray() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "xray.exe" : "xray");
}

// The outbounds come as comma-separated objects without brackets. The extra text is pasted right
// after the closing bracket of that list, so it must begin with a comma. The result must be valid
// JSON, because it is dereferenced without a check.
collect::ProfileConfig profile(const std::string& id, const std::string& outbounds, bool cdn = false,
                               const std::string& extra = "") {
  return {.ID = id,
          .Name = "Профиль " + id,
          .CDN = cdn,
          .Config = *json::Raw::From(R"({"outbounds":[)" + outbounds + "]" + extra + "}")};
}

// An empty server name leaves out streamSettings altogether. TUNNEL_AB then finds no TLS settings
// to put a fingerprint in and passes the server by.
std::string socks(const std::string& tag, const std::string& host, int port, const std::string& sni = "") {
  std::string stream =
      sni.empty() ? "" : R"(,"streamSettings":{"security":"tls","tlsSettings":{"serverName":")" + sni + R"("}})";
  return R"({"tag":")" + tag + R"(","protocol":"socks","settings":{"servers":[{"address":")" + host + R"(","port":)" +
         std::to_string(port) + "}]}" + stream + "}";
}

// The lab's working server, a stalling one (a second stand-in core that stops every connection after 16 KiB), a
// CDN profile, a balancer over two working servers, and a server on the deny list.
class LongLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but GoogleTest still calls TearDown, with no stalling server
    // started.
    if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
    ASSERT_TRUE(labctl::Reset());
    ASSERT_TRUE(labctl::Script(*json::Parse(
        R"({"host":"h1.orvanta.test","path":"/ipinfo","status":200,)"
        R"("headers":{"content-type":"application/json"},"body":"{\"ip\":\"203.0.113.9\",\"asn\":\"AS64500\",\"org\":\"Lab ISP\",\"country\":\"RU\"}"})")));
    // Port 0 lets the system pick a free port. Its number is read before the listener closes, and
    // the listener must close before the core can listen there.
    auto l = net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    stallPort_ = (*l)->LocalEndpoint().port;
    (*l)->Close();
    std::vector<std::string> env = proc::Environment();
    // The setting goes into the child's copy of the environment, not the test's own, so it applies
    // to this one process.
    env.push_back("LAB_XRAY_STALL_KIB=16");
    auto started = proc::Process::Start(
        {.program = xray(), .args = {"run", "-c", "stdin:"}, .env = env, .in = proc::Stdio::kPipe});
    ASSERT_TRUE(started) << started.error().Message();
    stalling_ = *started;
    ASSERT_TRUE(stalling_->Stdin()->Write(
        base::Context::Background(), R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                                         std::to_string(stallPort_) + R"(}],"outbounds":[{"protocol":"freedom"}]})"));
    // Closing the pipe marks the end of the configuration; a core that reads its input to the end
    // would otherwise keep waiting.
    ASSERT_TRUE(stalling_->Stdin()->CloseWrite());
    auto ready = base::Context::Background().WithTimeout(20s);
    // The process having started does not mean that it listens yet, so connections are tried until
    // one succeeds, within 20 seconds altogether.
    while (!net::ConnectTcp(ready, *net::Endpoint::Parse("127.0.0.1:" + std::to_string(stallPort_)))) {
      ASSERT_FALSE(ready.Ended()) << "the stalling server did not start";
      std::this_thread::sleep_for(20ms);
    }

    // Starting from the defaults keeps values not replaced below, such as the neutral server name
    // that RAW_EXT uses.
    tuning_ = defaultTuning();
    for (auto& [section, budget] : tuning_.Budget) budget = 25s;
    tuning_.Watchdog = 5min;
    // RAW_CORE makes two tries; RAW_EXT and RAW_CORE2 make half as many, max(1, 2 / 2) = 1.
    tuning_.RawTries = 2;
    tuning_.RawGap = 100ms;
    // Must stay well below the section's 25 seconds. If the section's time ran out first,
    // longTransfer would report a transfer that had received some bytes as "ok", and the stall
    // would not be seen.
    tuning_.StallAfter = 3s;
    // 300000 bytes are far more than the 16 KiB (16384 bytes) after which the stalling server
    // stops, so its transfer breaks off in the middle of the body.
    tuning_.WaitURL = "https://h2.orvanta.test/bytes/300000";
    tuning_.Control = {"https://www.gstatic.com/generate_204", "https://ya.ru/"};
    tuning_.Providers = {"https://h1.orvanta.test/ipinfo"};
    tuning_.DNSNames = {"ya.ru"};
    tuning_.Fingerprints = {"chrome", "firefox"};
    tuning_.DenyHosts = {"reset.orvanta.test"};
    // Stands in for the system's route tracer: it records what PATH asked for and answers with two
    // fixed hops.
    tuning_.Trace = [this](const base::Context&, const std::string& host, int maxHops) {
      traced_ = host + " " + std::to_string(maxHops);
      return collect::CmdResult{
          .out = "  1    <1 ms  192.168.1.1\r\n  2    3 ms  203.0.113.50\r\n", .status = base::Ok(), .exitCode = 0};
    };
    // Differs from the default of 30, so the recorded call shows that the tuning's value was
    // passed on.
    tuning_.PathHops = 5;

    // With a core path and no LongCore hook, the transfers go through a core process and its SOCKS
    // inbounds on the loopback address.
    options_.XrayPath = xray();
    options_.Profiles = {
        profile("good", socks("proxy", "vpn.orvanta.test", 1080, "vpn.orvanta.test")),
        profile("stall", socks("proxy", "127.0.0.1", stallPort_)),
        profile("cdn", socks("proxy", "vpn.orvanta.test", 1080, "cdn.orvanta.test"), true),
        profile("auto",
                socks("proxy", "vpn.orvanta.test", 1080) + "," + socks("proxy-1", "vpn.orvanta.test", 1080, "b.test"),
                false, R"(,"routing":{"balancers":[{"tag":"auto","selector":["proxy"]}]})"),
        profile("denied", socks("proxy", "reset.orvanta.test", 1080)),
    };
    options_.Endpoints = {{.Name = "Закрытый", .Host = "reset.orvanta.test", .Port = 443}};
  }
  void TearDown() override {
    // Kills the second core, which nothing else here stops; the optional is empty when SetUp ended
    // before starting it.
    if (stalling_) (void)stalling_->Kill();
  }
  static probe::NetEnv env() {
    return probe::newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  }

  int stallPort_ = 0;
  std::optional<proc::Process> stalling_;
  longTuning tuning_;
  update::Options options_;
  std::string traced_;
};

TEST_F(LongLab, FillsAllTenSectionsAndFindsTheStallingServer) {
  std::vector<svcproto::LongStep> steps;
  std::mutex mu;
  options_.LongStep = [&](const svcproto::LongStep& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  };
  auto got = runLongCheck(base::Context::Background(), env(), options_, tuning_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->longReport);
  const ipc::LongReport& l = *got->longReport;
  EXPECT_EQ(l.status, "done");
  EXPECT_FALSE(got->checks.empty()) << "the ordinary collection comes first";

  std::set<std::string> sections;
  for (const ipc::LongRow& r : l.rows) {
    sections.insert(r.sec);
    EXPECT_NE(r.target, "reset.orvanta.test") << r.sec << " probed a denied host";
  }
  // Eleven names, since RAW_CORE2 repeats RAW_CORE at the end. A skipped section leaves a row too,
  // so this set alone does not prove a measurement; the outcomes below do.
  EXPECT_EQ(sections, (std::set<std::string>{"ENV", "DNS", "RAW_CORE", "TUNNEL_WAIT", "CDN", "TUNNEL_AB", "AUTO",
                                             "RAW_EXT", "CONTROL", "PATH", "RAW_CORE2"}));
  // Gives the first matching row as outcome and detail with a space between, so a test for "ok "
  // matches the whole word. Without a matching row the answer is "none", which fails each check
  // below.
  auto outcome = [&](std::string_view sec, std::string_view target, std::string_view var = {}) {
    for (const ipc::LongRow& r : l.rows)
      if (r.sec == sec && r.target == target && (var.empty() || r.var == var)) return r.out + " " + r.detail;
    return std::string("none");
  };
  EXPECT_TRUE(outcome("TUNNEL_WAIT", "vpn.orvanta.test").starts_with("ok "))
      << outcome("TUNNEL_WAIT", "vpn.orvanta.test");
  EXPECT_TRUE(outcome("TUNNEL_WAIT", "127.0.0.1").starts_with("stalled_at ")) << outcome("TUNNEL_WAIT", "127.0.0.1");
  EXPECT_TRUE(outcome("CDN", "vpn.orvanta.test").starts_with("ok ")) << outcome("CDN", "vpn.orvanta.test");
  EXPECT_TRUE(outcome("TUNNEL_AB", "vpn.orvanta.test", "fp:firefox").starts_with("ok "));
  // An AUTO row carries the profile's name as its target, because the balancer and not the test
  // chooses the server.
  EXPECT_TRUE(outcome("AUTO", "Профиль auto").starts_with("ok ")) << outcome("AUTO", "Профиль auto");
  EXPECT_TRUE(outcome("CONTROL", "ya.ru").starts_with("ok ")) << outcome("CONTROL", "ya.ru");
  EXPECT_TRUE(outcome("DNS", "ya.ru", "system").starts_with("ok ")) << outcome("DNS", "ya.ru", "system");
  // "ok" here means that the core's version output began with "Xray" and a number; the same text
  // fills env.xray.
  EXPECT_TRUE(outcome("ENV", "xray").starts_with("ok ")) << outcome("ENV", "xray");
  EXPECT_EQ(traced_, "vpn.orvanta.test 5");
  EXPECT_FALSE(l.env.xray.empty());
  ASSERT_EQ(l.env.providers.size(), 1u);
  EXPECT_EQ(l.env.providers[0].org, "Lab ISP");

  // The tally counts the stall, and the per-server check of the collection judged the same server frozen.
  bool stallCounted = false;
  for (const ipc::LongSummary& s : l.summary)
    stallCounted = stallCounted || (s.sec == "TUNNEL_WAIT" && s.outs.contains("stalled_at"));
  EXPECT_TRUE(stallCounted);

  // Progress: every section named once, the counts rising to the total of the nine steps and ten sections.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().total, 19);
  EXPECT_EQ(steps.back().done, 19);
  // Equal neighbours are allowed, as two steps can be reported at the same elapsed time.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].elapsedSec, steps[i - 1].elapsedSec);
}

TEST_F(LongLab, ACancelGivesTheRowsSoFar) {
  // Without the stalling server the collection's own per-server check ends quickly.
  options_.Profiles = {options_.Profiles[0], options_.Profiles[2]};
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> cancelled{false};
  // Cancelled as the long transfers start: the sections before them have their rows, the rest none.
  options_.LongStep = [&](const svcproto::LongStep& s) {
    // The section is recognised by its displayed title, so a changed title means no cancel and a
    // failed status check below. The exchange makes Cancel run once even if the step is reported
    // again.
    if (s.current == "Долгая загрузка через каждый сервер" && !cancelled.exchange(true)) ctx.Cancel();
  };
  auto got = runLongCheck(ctx, env(), options_, tuning_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->longReport);
  EXPECT_EQ(got->longReport->status, "canceled");
  std::set<std::string> sections;
  for (const ipc::LongRow& r : got->longReport->rows) sections.insert(r.sec);
  EXPECT_TRUE(sections.contains("RAW_CORE"));
  // CONTROL and RAW_CORE2 come after the cancelled section. TUNNEL_WAIT itself is left unchecked,
  // as the cancel falls just as it starts.
  EXPECT_FALSE(sections.contains("CONTROL"));
  EXPECT_FALSE(sections.contains("RAW_CORE2"));

  // Cancelled before it starts: the report of a test stopped before any measurement.
  options_.LongStep = nullptr;
  // Uses the same context, which stays cancelled.
  auto before = runLongCheck(ctx, env(), options_, tuning_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->summary, "Проверку остановили раньше, чем успели что-то замерить.");
}

// A host that runs the test in its own process: its keep-awake hold taken once and released once, its word on
// another app's VPN, and a move from Wi-Fi to a mobile network that skips the remaining sections.
TEST_F(LongLab, AnInProcessHostsHooksAreHonoured) {
  options_.Profiles = {options_.Profiles[0]};
  std::atomic<int> holds{0}, releases{0};
  options_.KeepAwake = [&]() -> std::function<void()> {
    ++holds;
    // The returned function is the release; it refers to the counter in this test, which outlives
    // the run.
    return [&] { ++releases; };
  };
  options_.ForeignVPNOn = [] { return true; };
  std::atomic<bool> cellular{false};
  options_.LongNet = "wifi";
  options_.NetNow = [&] { return std::string(cellular ? "cellular" : "wifi"); };
  options_.LongStep = [&](const svcproto::LongStep& s) {
    // Checked at each step: the hold is taken before the first progress report and is not released
    // while reports still come.
    EXPECT_EQ(holds.load(), 1);
    EXPECT_EQ(releases.load(), 0);
    // The network changes as RAW_CORE is announced, and RAW_CORE is expected among the skipped
    // sections, so the network must be asked again after the announcement and before measuring.
    if (s.current == "Прямая связь с нашими серверами") cellular = true;
  };
  auto got = runLongCheck(base::Context::Background(), env(), options_, tuning_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(holds.load(), 1);
  EXPECT_EQ(releases.load(), 1);
  ASSERT_TRUE(got->longReport);
  const ipc::LongReport& l = *got->longReport;
  EXPECT_EQ(l.status, "done");
  // The report keeps the network the test began on; the change shows in its own time field.
  EXPECT_EQ(l.env.netKind, "wifi");
  EXPECT_GT(l.env.netChangedAtMs, 0);
  EXPECT_FALSE(l.env.foreignVpn.empty());
  std::set<std::string> measured, skipped;
  for (const ipc::LongRow& r : l.rows) {
    // Both the outcome and the reason must match. A section skipped for another reason lands in
    // the measured set and fails the comparison below.
    if (r.out == "skipped" && r.detail == "net_changed") {
      skipped.insert(r.sec);
    } else {
      measured.insert(r.sec);
    }
  }
  EXPECT_EQ(measured, (std::set<std::string>{"ENV", "DNS"}));
  EXPECT_EQ(skipped, (std::set<std::string>{"RAW_CORE", "TUNNEL_WAIT", "CDN", "TUNNEL_AB", "AUTO", "RAW_EXT", "CONTROL",
                                            "PATH", "RAW_CORE2"}));
}

}  // namespace
}  // namespace doctor::longcheck
