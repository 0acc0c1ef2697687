// The lab's proxy core as the service meets it: a child program with its banner, refusals and exit codes, and real
// traffic through its inbounds, routed by rules to direct, blocked and dead outbounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "lab/xray/route.hpp"
#include "lab/xray/stats.hpp"
#include "net/dns/message.hpp"
#include "net/http/client.hpp"
#include "net/socket.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace xray {
namespace {

using base::Context;
using namespace std::chrono_literals;

// The platform is read from the running test's own file name: the Windows build ends in .exe. The
// helpers below build on this to choose the core's file name and the exit code to expect.
bool onWindows() { return files::ModulePath()->ends_with(".exe"); }

// The core is looked for in the test binary's own folder, so the two must be placed side by side;
// neither PATH nor the working directory plays a part.
std::string corePath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), onWindows() ? "xray.exe" : "xray");
}

// LAB_CA both marks the lab and holds the path of its root certificate, which the TLS test reads
// without checking the variable again. A variable that is set but empty counts as outside the lab.
bool inLab() {
  auto ca = std::getenv("LAB_CA");
  return ca && *ca;
}

// One exit status of -1, as each system reports it: Windows keeps all 32 bits, while POSIX passes
// on only the low eight, and 0xFFFFFFFF & 0xFF = 255.
uint32_t startFailedCode() { return onWindows() ? 0xFFFFFFFFu : 255u; }

// The path is returned even if the write failed; the expectation has marked the test by then.
// Loops that reuse one name, such as refused.json, can do so because each core has ended before
// the next text is written.
std::string writeConfig(const std::string& name, const std::string& text) {
  auto path = files::Join(files::TempDir(), name);
  EXPECT_TRUE(files::WriteFile(path, text));
  return path;
}

// Runs the core to its end, with a limit of twenty seconds, so it suits commands and starts that
// are expected to fail. A core that should keep running belongs in RunningCore.
proc::Output runCore(std::vector<std::string> args, const std::string& input = {}) {
  auto out = proc::Run(Context::Background().WithTimeout(20s),
                       {.program = corePath(),
                        .args = std::move(args),
                        .in = proc::Stdio::kPipe,
                        .out = proc::Stdio::kPipe,
                        .err = proc::Stdio::kPipe},
                       {.input = input});
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a result that holds a value.
  EXPECT_TRUE(out) << out.error().Message();
  // 9999 is a code that no test expects, so a core that could not be run also fails the caller's
  // comparison of exit codes.
  return out ? *out : proc::Output{.exitCode = 9999};
}

// A core (or another proxy: `program` with its flag for the configuration) started on a configuration, its output
// gathered until it is stopped.
class RunningCore {
 public:
  // The first word of `program` is the executable and the rest its arguments. If the start fails,
  // the test is marked, process_ stays empty and no reader runs; the object can still be
  // destroyed, and Output() is then empty.
  explicit RunningCore(const std::string& config, const std::vector<std::string>& env = {},
                       std::vector<std::string> program = {corePath(), "run", "-c"}) {
    // The shared counter gives each instance a file of its own. Two of them may live at once, as
    // the independent server and the core do in the VPN test, and one name would let the second
    // overwrite the first's configuration.
    auto path = writeConfig("core-" + std::to_string(next_++) + ".json", config);
    proc::Command command{
        .program = program.front(), .args = {program.begin() + 1, program.end()}, .out = proc::Stdio::kPipe};
    // The path goes last because it is the value of the flag that ends `program`: "-c" for the
    // core, "-config" for the independent server.
    command.args.push_back(path);
    // Without extra variables command.env stays unset. With them it becomes an explicit list, and
    // PATH has to be added to it by hand when the test has one.
    if (!env.empty()) {
      command.env = env;
      if (auto p = std::getenv("PATH")) command.env->push_back(std::string("PATH=") + p);
    }
    auto process = proc::Process::Start(command);
    EXPECT_TRUE(process) << process.error().Message();
    if (!process) return;
    process_ = std::move(*process);
    // The output must be drained for as long as the child writes, or a full pipe would block it;
    // the flood test depends on this. The read waits outside the lock, which covers only the
    // append, so Output() is not held up by a silent core. A failed read ends the thread.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        auto n = process_->Stdout()->Read(Context::Background(), buffer);
        if (!n) break;
        std::lock_guard lock(mu_);
        output_.append(buffer, *n);
      }
    });
  }
  // The order matters. The child is killed first, so that its end of the pipe closes and the
  // reader's pending read can finish; only then is the thread joined. The join must come before
  // the members go, because the thread uses process_, mu_ and output_, and destroying a joinable
  // std::thread terminates the program.
  ~RunningCore() {
    if (process_) {
      (void)process_->Kill();
      (void)process_->Wait(Context::Background().WithTimeout(10s));
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until the output holds the text; false when the core ended or ten seconds passed first.
  bool WaitFor(const std::string& text) {
    // A thousand looks, 10 ms apart, make the ten seconds. Each look searches the whole output
    // gathered so far, so a text printed before the call is found at once, and a repeated text
    // cannot be awaited a second time.
    for (int i = 0; i < 1000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Returns a copy made under the lock, since the reader may be appending, and moving the buffer,
  // at the same moment.
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // The optional is empty when the start failed. The fault tests use it to ask for the exit code
  // of a core that ends, or should not end, by itself.
  std::optional<proc::Process>& process() { return process_; }

 private:
  static inline std::atomic<int> next_{0};
  std::optional<proc::Process> process_;
  std::thread reader_;
  // Guards output_, which the reader thread writes and the test's thread reads.
  std::mutex mu_;
  std::string output_;
};

TEST(CoreCommandLine, BannerCommandsAndExitCodes) {
  auto version = runCore({"version"});
  EXPECT_EQ(version.exitCode, 0u);
  // The entire output is compared, so the banner says windows/amd64 on the native build too, and
  // its lines end in a bare LF, unlike the log line checked below, which ends in CR LF.
  EXPECT_EQ(version.out,
            "Xray 26.7.28 (Xray, Penetrates Everything.) Custom (go1.26.10 windows/amd64)\n"
            "A unified platform for anti-censorship.\n");

  // An unknown command and an unknown flag share code 2, apart from the 23 of a configuration that
  // cannot be used.
  EXPECT_EQ(runCore({"frobnicate"}).exitCode, 2u);
  EXPECT_EQ(runCore({"run", "-bogus"}).exitCode, 2u);

  auto ok = writeConfig("ok.json", R"({"outbounds": [{"protocol": "freedom"}]})");
  auto test = runCore({"run", "-test", "-c", ok});
  EXPECT_EQ(test.exitCode, 0u);
  EXPECT_NE(test.out.find("Configuration OK."), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("[Info] infra/conf/serial: Reading config: &{Name:" + ok + " Format:json}\r\n"),
            std::string::npos)
      << test.out;

  // From standard input the configuration is read to its end first.
  auto piped = runCore({"run", "-test", "-c", "stdin:"}, R"({"outbounds": []})");
  EXPECT_EQ(piped.exitCode, 0u) << piped.out;

  // No test writes absent.json, so it is the reading that fails. The code is the 23 of a refused
  // configuration, not the one startFailedCode() gives for a start that fails later.
  auto missing = runCore({"run", "-c", files::Join(files::TempDir(), "absent.json")});
  EXPECT_EQ(missing.exitCode, 23u);
  EXPECT_NE(missing.out.find("Failed to start: main: failed to load config files: ["), std::string::npos);
  EXPECT_NE(missing.out.find("failed to read config:"), std::string::npos) << missing.out;
}

// What the core refuses, at which stage, with its key words; and what it accepts without a word.
TEST(CoreConfiguration, RefusesAsTheCoreDoes) {
  struct Case {
    const char* config;
    bool loadStage;  // refused while loading (L) rather than while building the server (C)
    // Looked for anywhere in the output, so the words need not directly follow the stage's prefix.
    const char* words;
  };
  // The cases pin down the stage as well as the words. A rule without a target is refused while
  // loading, but one whose "ip" list is empty loads and is refused only when the server is built.
  // Likewise an empty selector fails the loading, and a balancer that no one defined fails the
  // building.
  const Case cases[] = {
      {"{", true, "failed to decode config"},
      {"\xEF\xBB\xBF{}", true, "failed to decode config"},
      {R"({"inbounds": [{"port": "x"}]})", true, "invalid port"},
      {R"({"inbounds": [{"tag": 5}]})", true, "cannot unmarshal"},
      {R"({"outbounds": [{"protocol": "warp"}]})", true, "unknown config id: warp"},
      {R"({"routing": {"rules": [{"ip": ["1.1.1.1"]}]}})", true, "neither outboundTag nor balancerTag"},
      {R"({"routing": {"rules": [{"ip": ["1.1.1.300/8"], "outboundTag": "a"}]}})", true, "illegal ip rule"},
      {R"({"routing": {"rules": [{"ip": ["geoip:private"], "outboundTag": "a"}]}})", true,
       "common/geodata: failed to open"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": []}]}})", true, "empty selector list"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": ["x"], "strategy": {"type": "best"}}]}})", true,
       "unknown balancing strategy"},
      {R"({"outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "Nope"}}]})", true,
       "unsupported domain strategy"},
      {R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "nowhere"}}]})", true,
       "invalid redirect address"},
      {R"({"outbounds": [{"protocol": "socks", "settings": {"servers": []}}]})", true, "one and only one member"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "10.0.0.1", "port": 1,
         "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b"}]}]}}]})",
       true, R"(please add/set "encryption":"none")"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"address": "198.51.100.1", "port": 1,
         "id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}}]})",
       true, "prohibited"},
      {R"({"outbounds": [{"protocol": "trojan", "streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})", true,
       "has been removed"},
      {R"({"api": {"services": ["StatsService"]}})", true, "API tag can't be empty"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}, {"tag": "a", "protocol": "blackhole"}]})", false,
       "existing tag found"},
      {R"({"routing": {"rules": [{"ip": [], "outboundTag": "a"}]}})", false, "this rule has no effective fields"},
      {R"({"routing": {"rules": [{"port": 80, "balancerTag": "zz"}]}})", false, "app/router: balancer zz not found"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": ["x"], "strategy": {"type": "leastPing"}}]}})", false,
       "not all dependencies are resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto path = writeConfig("refused.json", c.config);
    auto out = runCore({"run", "-test", "-c", path});
    EXPECT_EQ(out.exitCode, 23u);
    // Both stages exit with 23, so the prefix is what tells them apart; the loading stage also
    // names the file in brackets. An error moved from one stage to the other fails here even if
    // its words stay the same.
    auto stage = c.loadStage ? "Failed to start: main: failed to load config files: [" + path + "] > "
                             : std::string("Failed to start: main: failed to create server > ");
    EXPECT_NE(out.out.find(stage), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(c.words), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("Configuration OK."), std::string::npos);
  }

  // Tolerated here: keys and protocol names in another case, unknown keys, an unknown log level,
  // comments, text after the closing brace, a rule pointing to a missing outbound, and two rules
  // with one ruleTag. That last pair is refused when it arrives through the API, as the live test
  // shows.
  const char* accepted[] = {
      R"({"Outbounds": [{"Protocol": "DIRECT", "tag": "d", "whatever": 1}], "log": {"loglevel": "chatty"}})",
      "// a comment\n{\"outbounds\": [/* none */]} trailing text",
      R"({"routing": {"domainStrategy": "Odd", "rules": [{"type": "x", "inboundTag": ["nowhere"],
         "outboundTag": "missing", "ruleTag": "t"}, {"port": "1-2", "outboundTag": "a", "ruleTag": "t"}]}})",
  };
  for (auto config : accepted) {
    SCOPED_TRACE(config);
    auto out = runCore({"run", "-test", "-c", writeConfig("accepted.json", config)});
    EXPECT_EQ(out.exitCode, 0u) << out.out;
  }
}

TEST(CoreConfiguration, ReadsGeoCodesFromTheAssetFile) {
  // One entry, DIRECT: 198.51.100.0/24.
  const std::string entry(
      "\x0A\x12\x0A\x06"
      "DIRECT"
      "\x12\x08\x0A\x04\xC6\x33\x64\x00\x10\x18",
      20);
  auto folder = files::Join(files::TempDir(), "geo");
  (void)files::CreateDirs(folder);
  ASSERT_TRUE(files::WriteFile(files::Join(folder, "geoip.dat"), entry));
  auto geo = [&](const char* code) {
    return std::string(R"({"routing": {"rules": [{"ip": ["geoip:)") + code + R"("], "outboundTag": "a"}]}})";
  };
  // Started through proc::Run rather than runCore because the core must be told, by an environment
  // variable, in which folder to look for geoip.dat.
  auto run = [&](const char* code) {
    return proc::Run(Context::Background().WithTimeout(20s),
                     {.program = corePath(),
                      .args = {"run", "-test", "-c", writeConfig("geo.json", geo(code))},
                      .env = std::vector<std::string>{"XRAY_LOCATION_ASSET=" + folder},
                      .out = proc::Stdio::kPipe});
  };
  auto known = run("direct");  // references are upper-cased
  ASSERT_TRUE(known);
  EXPECT_EQ(known->exitCode, 0u) << known->out;
  // The file opens but has no such code, which is a different failure from the missing file among
  // the refusals above. The message shows the code upper-cased, as it was looked up.
  auto unknown = run("private");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->exitCode, 23u);
  EXPECT_NE(unknown->out.find("failed to check code PRIVATE from geoip.dat"), std::string::npos) << unknown->out;
}

// Calls Route directly, with no process and no sockets, so it also runs outside the lab.
TEST(CoreRouting, RulesMatchInOrderElseTheDefault) {
  auto rule = [](std::string out) {
    Rule r;
    r.outboundTag = std::move(out);
    return r;
  };
  std::vector<Rule> rules;
  rules.push_back(rule("by-domain"));
  rules.back().domain = {"domain:orvanta.test"};
  rules.push_back(rule("by-ip"));
  rules.back().ip = {*net::Prefix::Parse("203.0.113.0/24")};
  rules.push_back(rule("by-port"));
  rules.back().port = {{8000, 8999}};
  // Conditions of one rule must all hold. Port 8080 lies within 8000 to 8999, but only a
  // connection from socks-in takes this rule; the same port from http-in falls through to the
  // default.
  rules.back().inboundTag = {"socks-in"};
  // The first tag is the default outbound, the one expected when no rule matches.
  std::vector<std::string> tags = {"default", "by-domain", "by-ip", "by-port"};

  struct Case {
    std::string host;
    uint16_t port;
    std::string inbound;
    std::string expected;
    // Tells a match from the fallback, a difference the core's access log also shows in its
    // arrows.
    bool byRule;
  };
  const Case cases[] = {
      {"www.orvanta.test", 80, "socks-in", "by-domain", true}, {"notorvanta.test", 80, "socks-in", "default", false},
      {"203.0.113.10", 80, "socks-in", "by-ip", true},         {"a.example", 8080, "socks-in", "by-port", true},
      {"a.example", 8080, "http-in", "default", false},
  };
  for (const auto& c : cases) {
    Target t{.inboundTag = c.inbound, .host = c.host, .port = c.port};
    // Only a host that is itself an address gets an entry in ips. Names are not resolved here, so
    // the address rule cannot match them.
    if (auto ip = net::IpAddress::Parse(c.host)) t.ips.push_back(*ip);
    auto d = Route(rules, {}, tags, t);
    EXPECT_EQ(d.outboundTag, c.expected) << c.host;
    EXPECT_EQ(d.byRule, c.byRule) << c.host;
  }
  EXPECT_EQ(Route({}, {}, {}, Target{}).outboundTag, "");  // no outbound at all: the connection is closed
}

TEST(CoreRouting, ProcessNamesAreCaseSensitive) {
  struct Case {
    const char* condition;
    const char* path;
    bool matches;
  };
  // Three kinds of condition are covered: a bare file name, a full path, and a folder written with
  // a closing separator. A bare name may leave out the extension, but only a lower-case .exe:
  // "Game" matches Game.exe, whereas "UP" does not match UP.EXE and needs the extension spelled
  // out.
  const Case cases[] = {
      {"Game", "C:\\Games\\Game.exe", true},
      {"Game.exe", "C:\\Games\\Game.exe", true},
      {"game", "C:\\Games\\Game.exe", false},
      {"UP", "C:\\UP.EXE", false},
      {"UP.EXE", "C:\\UP.EXE", true},
      {"C:\\Games\\Game.exe", "C:\\Games\\Game.exe", true},
      {"c:\\Games\\Game.exe", "C:\\Games\\Game.exe", false},
      {"C:\\Games\\", "C:\\Games\\Game.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessMatches(c.condition, c.path), c.matches) << c.condition;
}

TEST(CoreListen, ABusyPortFailsTheStart) {
  // Port 0 lets the system pick a free port. The listener is held until the test ends, which keeps
  // that port busy while the core tries to bind it.
  auto taken = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0});
  ASSERT_TRUE(taken);
  auto port = std::to_string(taken->get()->LocalEndpoint().port);
  auto out =
      runCore({"run", "-c",
               writeConfig("busy.json",
                           R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": )" + port + "}]}")});
  // The configuration itself is sound, so this is the code of a failed start, not 23.
  EXPECT_EQ(out.exitCode, startFailedCode());
  EXPECT_NE(out.out.find("Failed to start: app/proxyman/inbound: failed to listen TCP on " + port), std::string::npos)
      << out.out;
}

// A SOCKS5 CONNECT by hand; the replies (method, then request) are read before anything else is known.
struct Socks {
  // Null when the proxy could not be reached; callers that go on to use it check this first or
  // rely on the core having reported its start.
  std::unique_ptr<net::TcpStream> stream;
  // The twelve bytes of both replies, or empty when fewer arrived.
  std::string reply;
};

// Sends the greeting and the request in one write, without waiting for the chosen method, and
// leaves the stream at the first byte of the tunnel. The host travels as a name, so resolving and
// routing it are the core's work.
Socks socksConnect(const Context& ctx, uint16_t proxy, const std::string& host, uint16_t port) {
  Socks s;
  auto stream = net::ConnectTcp(ctx, {net::IpAddress::Loopback(net::Family::kV4), proxy});
  EXPECT_TRUE(stream);
  if (!stream) return s;
  s.stream = std::move(*stream);
  // The length is given because the literal holds zero bytes. The first three bytes are the
  // greeting, the other four the start of the request, up to the length of the name.
  std::string request("\x05\x01\x00\x05\x01\x00\x03", 7);
  // The name's length takes one byte, so a host may have at most 255 characters.
  request += static_cast<char>(host.size());
  request += host;
  // The port goes high byte first: 443 is 0x01BB, sent as 0x01 and then 0xBB.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  EXPECT_TRUE(s.stream->Write(ctx, request));
  // Two bytes answer the greeting and ten the request: four of header, four of IPv4 address and
  // two of port. Reading exactly twelve leaves whatever the tunnel carries next unread.
  s.reply.resize(12);
  if (!base::ReadFull(ctx, *s.stream, s.reply)) s.reply.clear();
  return s;
}

// An error comes back as its message in angle brackets, in place of the data, so a test can print
// it and it cannot pass for an HTTP answer. closedSilently looks for that opening bracket.
std::string readToEnd(const Context& ctx, base::Stream& s) {
  auto all = base::ReadAll(ctx, s, 1 << 20);
  return all ? *all : "<" + all.error().Message() + ">";
}

// Closed with nothing said: an end or a reset, whichever the system makes of a close with unread input.
bool closedSilently(const Context& ctx, base::Stream& s) {
  auto rest = readToEnd(ctx, s);
  return rest.empty() || rest.starts_with("<");
}

// Each core of these tests listens on ports of its own: natively a port that served connections cannot be bound
// again at once, since the listener does not reuse addresses.
std::string trafficConfig(int socksPort, int httpPort) {
  auto text = std::string(R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": SOCKS, "settings": {"udp": false}},
    {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": HTTP}
  ],
  "outbounds": [
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "dead", "protocol": "socks", "settings": {"address": "127.0.0.1", "port": 1}}
  ],
  "routing": {"rules": [
    {"domain": ["full:ya.ru"], "outboundTag": "block"},
    {"domain": ["keyword:mirror1"], "outboundTag": "dead"},
    {"domain": ["keyword:mirror2"], "outboundTag": "no-such-tag"}
  ]}
})");
  // The search is case-sensitive, so the lower-case protocol names and tags in the text are left
  // alone; each placeholder occurs once. The first outbound, direct, serves whatever the rules do
  // not match.
  text.replace(text.find("SOCKS"), 5, std::to_string(socksPort));
  text.replace(text.find("HTTP"), 4, std::to_string(httpPort));
  return text;
}

TEST(CoreTun, TheAdapterIsThereWhileTheCoreRuns) {
  if (!inLab() || onWindows())
    GTEST_SKIP() << "natively in the lab only: a Windows program under Wine makes no adapter";
  // Name, MTU and state must all agree, so a device that exists but is not yet set up does not
  // count. A list that cannot be read counts as no adapter.
  auto named = [] {
    auto list = adapters::List();
    if (!list) return false;
    for (const auto& a : *list) {
      if (a.name == "orvanta0" && a.mtu == 1400 && a.operStatus == adapters::kStatusUp) return true;
    }
    return false;
  };
  // Without this check a device left over from elsewhere would make the later one pass for the
  // wrong reason.
  ASSERT_FALSE(named());
  {
    // The inner scope ends the core before the last check: its destructor kills the process and
    // waits for it, and the kernel drops the device when the last descriptor on it closes.
    RunningCore core(R"({"inbounds": [{"tag": "tun-in", "protocol": "tun",
                                       "settings": {"name": "orvanta0", "mtu": 1400}}],
                         "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(core.WaitFor("core: Xray 26.7.28 started")) << core.Output();
    EXPECT_TRUE(named());
  }
  EXPECT_FALSE(named());
}

// On Linux the adapter's name is the kernel interface's, which takes no space and at most 15 bytes: the start fails.
TEST(CoreTun, ANameThatNoInterfaceCanTakeFailsTheStart) {
  if (!inLab() || onWindows())
    GTEST_SKIP() << "natively in the lab only: a Windows program under Wine makes no adapter";
  // The first name is 11 characters long and fits, so it is its space that the kernel refuses. The
  // second has 16, one more than fits beside the terminating zero, and TunAdapter::Open turns it
  // down before asking the kernel.
  for (const char* name : {"Orvanta VPN", "orvanta-tunnel-0"}) {
    auto config = writeConfig("tun-name.json", std::string(R"({"inbounds": [{"tag": "tun-in", "protocol": "tun",
                                                               "settings": {"name": ")") +
                                                   name + R"("}}], "outbounds": [{"protocol": "freedom"}]})");
    auto out = runCore({"run", "-c", config});
    EXPECT_EQ(out.exitCode, startFailedCode()) << name << ": " << out.out;
    EXPECT_NE(out.out.find("failed to start proxy"), std::string::npos) << name << ": " << out.out;
  }
}

TEST(CoreTraffic, SocksAcknowledgesFirstThenCarriesOrCloses) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(trafficConfig(10808, 10809));
  // Connecting before this line appears could find no listener yet, so each traffic test waits for
  // the start first.
  ASSERT_TRUE(core.WaitFor("core: Xray 26.7.28 started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);

  // Our HTTP client through the tunnel, TLS included: success comes with the listener's own address and port.
  std::string reply;
  // The client dials through this function, which ignores the network and asks the core for the
  // address instead. TLS then runs between the client and the site, over the returned stream. The
  // SOCKS replies are kept in the outer variable, for the comparison after the request.
  http::ClientOptions options{.dial = [&](const Context& c, std::string_view, std::string_view address) {
    auto hp = *net::SplitHostPort(address);
    auto s = socksConnect(c, 10808, hp.host, hp.port);
    reply = s.reply;
    return base::Result<base::StreamPtr>(std::move(s.stream));
  }};
  options.tls.verifyOptions.rootsPem = *files::ReadFile(std::getenv("LAB_CA"), 1 << 20);
  auto answer = http::Client(options).Do(ctx, {.url = "https://h2.orvanta.test/bytes/3000"});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), 3000u);
  // The last two bytes are the listener's port: 0x2A38 = 42 * 256 + 56 = 10808. A change of the
  // port above must be made here as well.
  EXPECT_EQ(reply, std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x2a\x38", 12));

  // Blocked, dead, or routed to an unknown tag: the same success, then only a close.
  for (auto host : {"ya.ru", "mirror1.orvanta.test", "mirror2.orvanta.test"}) {
    SCOPED_TRACE(host);
    auto s = socksConnect(ctx, 10808, host, 80);
    // Six bytes reach as far as the address type, enough to show the success that a working
    // outbound also gets.
    EXPECT_EQ(s.reply.substr(0, 6), std::string("\x05\x00\x05\x00\x00\x01", 6));
    (void)s.stream->Write(ctx, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(closedSilently(ctx, *s.stream));
  }
  // Awaited rather than read once, since the log line travels through the pipe and the reader
  // thread and may arrive after the connection has closed.
  EXPECT_TRUE(core.WaitFor("app/dispatcher: non existing outTag: no-such-tag")) << core.Output();
  EXPECT_TRUE(core.WaitFor("from tcp:127.0.0.1:")) << core.Output();
  EXPECT_NE(core.Output().find("accepted tcp:h2.orvanta.test:443 [socks-in >> direct]\r\n"), std::string::npos)
      << core.Output();
  // The arrow shows how the outbound was chosen: "->" for a rule, as here, and ">>" for the
  // default, as for the site fetched above. Both lines appear although the log level is only
  // warning.
  EXPECT_NE(core.Output().find("accepted tcp:ya.ru:80 [socks-in -> block]"), std::string::npos) << core.Output();
}

TEST(CoreTraffic, SocksRefusesMethodsLoginsAndCommands) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(R"({"inbounds": [
    {"tag": "open", "protocol": "socks", "listen": "127.0.0.1", "port": 10810},
    {"tag": "login", "protocol": "socks", "listen": "127.0.0.1", "port": 10811,
     "settings": {"auth": "password", "accounts": [{"user": "u", "pass": "p"}]}}],
    "outbounds": [{"protocol": "freedom"}]})");
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  struct Case {
    uint16_t port;
    std::string send;
    std::string expected;
  };
  // Each entry sends all of the client's words at once and lists the start of the answer. The two
  // logins differ only in the password: "x" gets a failure status after the method, "p" gets zero.
  // For a refused command the four bytes are the method reply and the first two of the request's
  // reply, whose 7 means that the command is not supported.
  const Case cases[] = {
      {10810, std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},  // only a login offered to an open port
      {10811, std::string("\x05\x01\x00", 3), std::string("\x05\xff", 2)},
      {10811, std::string("\x05\x01\x02\x01\x01u\x01x", 8), std::string("\x05\x02\x01\xff", 4)},
      {10811, std::string("\x05\x01\x02\x01\x01u\x01p", 8), std::string("\x05\x02\x01\x00", 4)},
      {10810, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07", 4)},  // BIND
      {10810, std::string("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07", 4)},  // UDP while disabled
  };
  for (const auto& c : cases) {
    // PrintToString writes unprintable bytes as escapes, so the trace stays readable and is not
    // cut at a zero byte.
    SCOPED_TRACE(testing::PrintToString(c.send));
    auto s = net::ConnectTcp(ctx, {net::IpAddress::Loopback(net::Family::kV4), c.port});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write(ctx, c.send));
    // Sized to the expected answer, so ReadFull returns once that much has come and does not wait
    // for the connection to close.
    std::string got(c.expected.size(), '\0');
    ASSERT_TRUE(base::ReadFull(ctx, **s, got));
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(core.WaitFor("rejected  proxy/socks: invalid username or password")) << core.Output();
}

// The HTTP inbound: plain requests carried, a dead outbound answered 503, a relative target 400, CONNECT first.
TEST(CoreTraffic, HttpInboundCarriesPlainRequestsAndAnswersFailures) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(trafficConfig(10818, 10819));
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  // Requests by hand: a proxy wants targets in absolute form.
  auto raw = [&](const std::string& request) {
    // Each request gets a connection of its own, and the answer is read until the core closes it.
    // A request after which the core kept the connection open would hold the test until the
    // context's deadline, which is why the successful one asks for a close.
    auto s = net::ConnectTcp(ctx, {net::IpAddress::Loopback(net::Family::kV4), 10819});
    EXPECT_TRUE(s);
    if (!s) return std::string();
    EXPECT_TRUE((*s)->Write(ctx, request));
    return readToEnd(ctx, **s);
  };
  auto ok = raw("GET http://orvanta.test/bytes/10 HTTP/1.1\r\nHost: orvanta.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  // The Host header is just "x"; the rule for the dead outbound is met by the name in the
  // request's target, so that is what the routing goes by.
  EXPECT_TRUE(raw("GET http://mirror1.orvanta.test/ HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(raw("GET /relative HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400"));
  // This host is routed to the blocked outbound, yet the success line still comes: CONNECT is
  // acknowledged before the outbound's fate shows, as with SOCKS.
  auto tunnel = raw("CONNECT ya.ru:443 HTTP/1.1\r\nHost: ya.ru:443\r\n\r\n");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection established\r\n\r\n")) << tunnel;
}

TEST(CoreFaults, StallsAfterTheGivenAmount) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 10812}],
                       "outbounds": [{"protocol": "freedom"}]})",
                   {"LAB_XRAY_STALL_KIB=4"});
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  auto s = socksConnect(ctx, 10812, "orvanta.test", 80);
  ASSERT_TRUE(s.stream);
  ASSERT_TRUE(s.stream->Write(ctx, "GET /bytes/65536 HTTP/1.0\r\nHost: orvanta.test\r\n\r\n"));
  std::string got;
  char buffer[8192];
  // One deadline covers the whole loop, and it is shorter than the context's own, so the stall
  // shows within a second and a half.
  auto quiet = ctx.WithTimeout(1500ms);
  for (;;) {
    auto n = s.stream->Read(quiet, buffer);
    if (!n) {
      // The read must run out of time. A closed connection would end the loop as well, but with
      // another error, and would not be a stall.
      EXPECT_TRUE(n.error().Is(base::errc::kDeadline) || n.error().Is(base::errc::kTimeout)) << n.error().Message();
      break;
    }
    got.append(buffer, *n);
  }
  // 4 KiB is 4 * 1024 = 4096 bytes. The HTTP header is among them, while the twelve bytes of SOCKS
  // replies, read earlier by socksConnect, are not.
  EXPECT_EQ(got.size(), 4096u);
}

std::string withId(std::string text) {
  // Replaces each placeholder, nine characters long, searching from the start again every time.
  // The loop ends because the identifier put in does not contain the placeholder. Server and
  // client texts pass through here, so they share one identifier.
  for (size_t at; (at = text.find("SERVER-ID")) != std::string::npos;) {
    text.replace(at, 9, "27848739-7e62-4138-9fd3-098a63964b6b");
  }
  return text;
}

// The lab's own settings make the core misbehave on purpose: never start, exit with a code, or flood its output.
TEST(CoreFaults, HangsExitsOrFloodsWhenTold) {
  // No client connects to these cores, so they need no fixed port, and the test also runs outside
  // the lab.
  const std::string config = R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 0}]})";
  {
    RunningCore hung(config, {"LAB_XRAY_HANG=1"});
    ASSERT_TRUE(hung.WaitFor("A unified platform for anti-censorship.\n"));
    // Gives a core that wrongly went on time to print its start line. The process must still be
    // alive, and silent after its banner.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(hung.process()->ExitCode().has_value());
    EXPECT_EQ(hung.Output().find("started"), std::string::npos);
  }
  {
    // The core must start normally first and only then leave with the given code, which separates
    // this fault from a refused start.
    RunningCore exiting(config, {"LAB_XRAY_EXIT=7", "LAB_XRAY_EXIT_AFTER_MS=100"});
    auto code = exiting.process()->Wait(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 7u);
    EXPECT_NE(exiting.Output().find("started"), std::string::npos);
  }
  {
    // Ten thousand lines get through only while the reader thread keeps emptying the pipe, so this
    // also tests RunningCore itself.
    RunningCore flooding(config, {"LAB_XRAY_FLOOD=1"});
    EXPECT_TRUE(flooding.WaitFor("app/lab: flood line 10000\r\n"));
  }
}

// The lab's VPN servers are an independent implementation speaking VLESS and Trojan; a server that is down is seen
// by the client only as a closed connection after the SOCKS success.
TEST(CoreServers, CarriesThroughVlessAndTrojanAndClosesOnADeadOne) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  // The file is looked for only natively, as the first condition settles the matter on Windows.
  if (onWindows() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "the independent server runs natively only";
  }
  RunningCore server(withId(R"({"log": {"loglevel": "warning"}, "inbounds": [
    {"port": 20001, "listen": "127.0.0.1", "protocol": "vless",
     "settings": {"clients": [{"id": "SERVER-ID"}], "decryption": "none"}},
    {"port": 20002, "listen": "127.0.0.1", "protocol": "trojan",
     "settings": {"clients": [{"password": "lab-secret"}]}}],
    "outbounds": [{"protocol": "freedom"}]})"),
                     {}, {"/usr/bin/v2ray", "-config"});
  ASSERT_TRUE(server.WaitFor("started")) << server.Output();
  // The first outbound is the default, so plain orvanta.test goes by VLESS, mirror1 by Trojan and
  // mirror2 to port 20003, where the server above has no inbound. The other two ports and the
  // password must agree with the server's configuration.
  RunningCore core(withId(R"({"inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": 20010}],
    "outbounds": [
      {"tag": "vless", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 20001,
        "users": [{"id": "SERVER-ID", "encryption": "none"}]}]}},
      {"tag": "trojan", "protocol": "trojan",
       "settings": {"servers": [{"address": "127.0.0.1", "port": 20002, "password": "lab-secret"}]}},
      {"tag": "dead", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 20003,
        "users": [{"id": "SERVER-ID", "encryption": "none"}]}]}}],
    "routing": {"rules": [{"domain": ["keyword:mirror1"], "outboundTag": "trojan"},
                          {"domain": ["keyword:mirror2"], "outboundTag": "dead"}]}})"));
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  for (auto host : {"orvanta.test", "mirror1.orvanta.test"}) {
    SCOPED_TRACE(host);
    auto s = socksConnect(ctx, 20010, host, 80);
    ASSERT_TRUE(s.stream);
    ASSERT_TRUE(s.stream->Write(ctx, "GET /bytes/5000 HTTP/1.0\r\nHost: x\r\n\r\n"));
    auto answer = readToEnd(ctx, *s.stream);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    // At least, not exactly: the answer's header comes on top of the 5000 bytes of body.
    EXPECT_GE(answer.size(), 5000u);
  }
  auto dead = socksConnect(ctx, 20010, "mirror2.orvanta.test", 80);
  EXPECT_EQ(dead.reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  (void)dead.stream->Write(ctx, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(closedSilently(ctx, *dead.stream));
  // The server's own log proves that the traffic went through it and not straight out, and that
  // the host reached it as a name, not resolved on the way.
  EXPECT_NE(server.Output().find("accepted tcp:mirror1.orvanta.test:80"), std::string::npos) << server.Output();
}

// The statistics call, as the service makes it: a gRPC message over HTTP/2 in the clear.
std::string grpcQuery(const std::string& pattern) {
  // A length-delimited field 1 holding the pattern. Its length is written as one byte, which is a
  // whole varint only up to 127.
  std::string message = "\x0a" + std::string(1, static_cast<char>(pattern.size())) + pattern;
  // The gRPC prefix is a flag byte, zero for no compression, and a four-byte length, high byte
  // first. Only the lowest length byte is filled, so the message must stay below 256 bytes. For
  // "zzz" the message has 2 + 3 = 5 bytes and the result 10.
  return std::string("\x00\x00\x00\x00", 4) + std::string(1, static_cast<char>(message.size())) + message;
}

// The answer's counters: name to value, a missing value being zero.
std::map<std::string, int64_t> decodeStats(std::string_view body) {
  std::map<std::string, int64_t> out;
  // Anything shorter than the five-byte prefix holds no message and gives an empty map, as does a
  // prefix with nothing after it.
  if (body.size() < 5) return out;
  body.remove_prefix(5);
  // Reads seven bits from each byte, lowest group first, until a byte without the top bit, and
  // moves the view past them. The bytes 0x88 0x27 give 8 + 39 * 128 = 5000.
  auto varint = [](std::string_view& m) {
    uint64_t v = 0;
    for (int shift = 0; !m.empty(); shift += 7) {
      auto b = static_cast<uint8_t>(m.front());
      m.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (!body.empty()) {
    varint(body);  // field 1, bytes
    auto size = varint(body);
    auto stat = body.substr(0, size);
    body.remove_prefix(size);
    std::string name;
    int64_t value = 0;
    while (!stat.empty()) {
      auto key = varint(stat);
      // A key is the field number shifted by three, plus the wire type: field 1 with type 2 is 10.
      // Any other key is taken for the value, a varint.
      if (key == (1 << 3 | 2)) {
        auto n = varint(stat);
        name = std::string(stat.substr(0, n));
        stat.remove_prefix(n);
      } else {
        value = static_cast<int64_t>(varint(stat));
      }
    }
    // Storing by name makes the order of the answer irrelevant. A counter sent without a value
    // keeps the zero set above but still gets its entry.
    out[name] = value;
  }
  return out;
}

// The SOCKS inbound takes the port after the API's, so 10085 also uses 10086. Tests that call this
// must choose ports at least two apart. The two policy switches ask for the inbound's uplink and
// downlink counters.
std::string statsConfig(int apiPort) {
  return R"({
  "stats": {},
  "api": {"tag": "api", "listen": "127.0.0.1:)" +
         std::to_string(apiPort) + R"(", "services": ["StatsService"]},
  "policy": {"system": {"statsInboundUplink": true, "statsInboundDownlink": true}},
  "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": )" +
         std::to_string(apiPort + 1) + R"(}],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}]
})";
}

TEST(CoreStats, CountsEachInboundAndOmitsZeros) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(statsConfig(10085));
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  net::Dialer direct({});
  // Whatever the URL says, the connection goes to the API's listener. HTTP/2 is demanded outright
  // because there is no TLS handshake in which to agree on it.
  http::Client client({.dial = [&](const Context& c, std::string_view network,
                                   std::string_view) { return direct.AsDialFunc()(c, network, "127.0.0.1:10085"); },
                       .protocol = http::Protocol::kHttp2});
  auto query = [&](const std::string& pattern) {
    http::Request request{
        .method = "POST", .url = "http://127.0.0.1:10085" + std::string(kQueryStatsPath), .body = grpcQuery(pattern)};
    request.headers.Add("content-type", "application/grpc");
    auto answer = client.Do(ctx, request);
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return std::map<std::string, int64_t>{};
    EXPECT_EQ(answer->status, 200);
    // The call's outcome is in the trailers: a gRPC call that failed can still carry the HTTP
    // status 200.
    EXPECT_EQ(answer->trailers.Get("grpc-status"), "0");
    return decodeStats(answer->body);
  };
  const std::map<std::string, int64_t> zero = {{"inbound>>>socks-in>>>traffic>>>downlink", 0},
                                               {"inbound>>>socks-in>>>traffic>>>uplink", 0}};
  // Both counters must be listed before any traffic, which tells a counter at zero from a pattern
  // that matches nothing, as in the next query.
  EXPECT_EQ(query("inbound>>>"), zero);
  EXPECT_EQ(query("nothing"), (std::map<std::string, int64_t>{}));

  auto s = socksConnect(ctx, 10086, "orvanta.test", 80);
  ASSERT_TRUE(s.stream);
  const std::string request = "GET /bytes/4000 HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(s.stream->Write(ctx, request));
  auto answer = readToEnd(ctx, *s.stream);
  // Asked only after the answer was read to its end, so the whole exchange has passed. The query
  // itself goes to the API's own port and adds nothing to this inbound.
  auto counted = query("socks-in");
  // The handshake counts: greeting and request with the name up, the two replies down.
  EXPECT_EQ(counted["inbound>>>socks-in>>>traffic>>>uplink"], int64_t(3 + 4 + 1 + 12 + 2 + request.size()));
  // Two bytes answer the greeting and ten the request; after them come the answer's header and
  // body, all of which readToEnd returned.
  EXPECT_EQ(counted["inbound>>>socks-in>>>traffic>>>downlink"], int64_t(2 + 10 + answer.size()));
}

// The frames and header bytes themselves, which clients of the real core have been built against.
TEST(CoreStats, FramesAsTheCoreDoes) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(statsConfig(10087));
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  auto s = net::ConnectTcp(ctx, {net::IpAddress::Loopback(net::Family::kV4), 10087});
  ASSERT_TRUE(s);
  // Builds an HTTP/2 frame: three bytes of length, the type, the flags and four bytes of stream
  // number. The top length byte and the upper three stream bytes are fixed at zero, so a payload
  // may have up to 65535 bytes and a stream number may reach 255.
  auto frame = [](uint8_t type, uint8_t flags, uint8_t stream, const std::string& payload) {
    std::string f = {'\0',
                     static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size()),
                     static_cast<char>(type),
                     static_cast<char>(flags),
                     '\0',
                     '\0',
                     '\0',
                     static_cast<char>(stream)};
    return f + payload;
  };
  // POST, http, the path and the content type as literals without indexing or Huffman coding.
  std::string path(kQueryStatsPath);
  // The path's 47 characters fit the single length byte; from 127 on, HPACK needs further bytes.
  // The content type is a separate literal because its first letter is a hexadecimal digit and
  // would be drawn into the escape before it.
  std::string block =
      "\x83\x86\x04" + std::string(1, static_cast<char>(path.size())) + path + "\x0f\x10\x10" + "application/grpc";
  // The client's preface, an empty SETTINGS, the headers (flag 4 ends the header block) and the
  // data (flag 1 ends the stream) go out in one write. The test does not acknowledge the server's
  // SETTINGS, so the server must answer without waiting for that.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") + frame(1, 4, 1, block) +
                    frame(0, 1, 1, grpcQuery("zzz"));
  ASSERT_TRUE((*s)->Write(ctx, out));
  std::vector<std::pair<int, std::string>> frames;  // type, payload
  // The test reads exactly seven frames and checks them by position, so one extra or reordered
  // frame shifts the rest and fails the comparisons below.
  while (frames.size() < 7) {
    std::string head(9, '\0');
    ASSERT_TRUE(base::ReadFull(ctx, **s, head));
    // The casts to unsigned keep a length byte above 127 from turning negative where char is
    // signed. The top length byte is not read, which is enough for the short frames expected here.
    std::string payload(static_cast<uint8_t>(head[1]) << 8 | static_cast<uint8_t>(head[2]), '\0');
    if (!payload.empty()) {
      ASSERT_TRUE(base::ReadFull(ctx, **s, payload));
    }
    frames.emplace_back(head[3], payload);
  }
  auto hex = [](const std::string& bytes) {
    std::string h;
    // The loop variable is unsigned so that the shift and the mask give indexes from 0 to 15 for
    // any byte.
    for (unsigned char c : bytes) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
  };
  EXPECT_EQ(frames[0], std::make_pair(4, std::string("\x00\x05\x00\x00\x40\x00", 6)));
  EXPECT_EQ(frames[1].first, 4);  // the ACK
  EXPECT_EQ(frames[2].first, 8);
  EXPECT_EQ(frames[3].first, 6);
  EXPECT_EQ(frames[4].first, 1);
  // The header block is compared byte for byte, not decoded, so another valid encoding of the same
  // headers would also fail here. So it is with the trailers below.
  EXPECT_EQ(hex(frames[4].second), "885f8b1d75d0620d263d4c4d6564");
  EXPECT_EQ(frames[5], std::make_pair(0, std::string(5, '\0')));  // no counter matches: an empty message
  EXPECT_EQ(hex(frames[6].second), "40889acac8b21234da8f013040899acac8b5254207317f00");
}

// Natively a socket file left in the way fails the start; under Wine the socket family itself is refused.
TEST(CoreStats, AnApiSocketThatCannotBeOpenedFailsTheStart) {
  auto path = onWindows() ? std::string("/orvanta-api.sock") : files::Join(files::TempDir(), "api.sock");
  if (!onWindows()) {
    // An ordinary empty file at the socket's path is enough, since binding a Unix socket needs a
    // path that does not exist yet.
    ASSERT_TRUE(files::WriteFile(path, ""));
  }
  auto out = runCore({"run", "-c",
                      writeConfig("api-unix.json", R"({"api": {"tag": "api", "listen": ")" + path +
                                                       R"(", "services": ["StatsService"]}})")});
  EXPECT_EQ(out.exitCode, startFailedCode());
  // The expected text stops before the system's reason, which differs between the two builds.
  EXPECT_NE(out.out.find("Failed to start: listen unix " + path + ": "), std::string::npos) << out.out;
}

// UDP through SOCKS: each association its own port, a DNS question carried to the lab's resolver and its answer
// returned with the resolver's address.
TEST(CoreTraffic, SocksUdpAssociationsHaveTheirOwnPorts) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  RunningCore core(R"({"inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": 10850,
    "settings": {"udp": true}}], "outbounds": [{"protocol": "freedom"}]})");
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(20s);
  // Opens one association and returns its TCP connection along with the UDP port. The connection
  // must be kept, because in SOCKS5 an association ends with the connection that asked for it.
  auto associate = [&] {
    auto s = net::ConnectTcp(ctx, {net::IpAddress::Loopback(net::Family::kV4), 10850});
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Write(ctx, std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
    std::string reply(12, '\0');
    EXPECT_TRUE(base::ReadFull(ctx, **s, reply));
    EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00", 8));
    // The last two bytes of the reply are the port, high byte first; the unsigned casts stop sign
    // extension from spoiling the sum.
    uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11]));
    return std::make_pair(std::move(*s), port);
  };
  auto [control1, port1] = associate();
  auto [control2, port2] = associate();
  EXPECT_NE(port1, port2);

  auto udp = net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0});
  ASSERT_TRUE(udp);
  auto query = *dns::EncodeQuery(0x1234, "orvanta.test", dns::Type::kA);
  // The SOCKS header that goes before each datagram: two reserved bytes, a fragment number, the
  // address type, the address and the port, 53. The length is given because the literal begins
  // with zeros.
  std::string packet("\x00\x00\x00\x01\x01\x01\x01\x01\x00\x35", 10);
  ASSERT_TRUE((*udp)->SendTo(ctx, {net::IpAddress::Loopback(net::Family::kV4), port1}, packet + query));
  char buffer[2048];
  auto got = (*udp)->ReceiveFrom(ctx, buffer);
  ASSERT_TRUE(got) << got.error().Message();
  std::string_view answer(buffer, got->size);
  // The header is cut off below by position, which needs more than ten bytes to be there.
  ASSERT_GT(answer.size(), 10u);
  // The answer's header names its sender in the same form as the question's names its destination,
  // so a reply from the resolver that was asked carries the very same ten bytes.
  EXPECT_EQ(answer.substr(0, 10), packet);
  auto message = dns::Decode(answer.substr(10));
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->id, 0x1234);
  EXPECT_FALSE(message->answers.empty());
}

// Live control over the API's Unix socket (natively: Wine has no Unix sockets).
TEST(CoreLive, AddsRemovesAndReplacesAsTheCoreDoes) {
  if (!inLab()) GTEST_SKIP() << "outside the lab";
  if (onWindows()) GTEST_SKIP() << "Wine has no Unix sockets";
  auto socket = files::Join(files::TempDir(), "live.sock");
  RunningCore core(R"({"api": {"tag": "api", "listen": ")" + socket +
                   R"(", "services": ["HandlerService", "RoutingService"]},
    "inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": 10830}],
    "outbounds": [{"tag": "block", "protocol": "blackhole"}]})");
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto ctx = Context::Background().WithTimeout(30s);
  // Wraps the arguments into a full command: {"ado"} becomes api ado -s with the socket and -t 2.
  // The input takes the place of a file on standard input, and each call is a separate process
  // that talks to the running core.
  auto api = [&](std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), "api");
    args.insert(args.end(), {"-s", "unix://" + socket, "-t", "2"});
    return runCore(args, input);
  };
  auto fetch = [&](const char* host) {
    auto s = socksConnect(ctx, 10830, host, 80);
    EXPECT_TRUE(s.stream);
    if (!s.stream) return std::string();
    (void)s.stream->Write(ctx, "GET /bytes/10 HTTP/1.0\r\nHost: x\r\n\r\n");
    return readToEnd(ctx, *s.stream);
  };

  // Added one by one: the duplicate stops the list, and the outbound added before it stays.
  auto added = api({"ado"}, R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
                                               {"tag": "block", "protocol": "freedom"},
                                               {"tag": "never", "protocol": "freedom"}]})");
  EXPECT_EQ(added.exitCode, 1u);
  // The "{}" after "direct" is the core's empty answer. "block" gets none because it failed, and
  // "never" is not mentioned because the list stopped there.
  EXPECT_EQ(added.out, "Reading from STDIN\nadding: direct\n{}\nadding: block\n");
  EXPECT_NE(added.err.find("failed to add outbound: rpc error: code = Unknown desc = "), std::string::npos)
      << added.err;
  EXPECT_NE(added.err.find("existing tag found"), std::string::npos) << added.err;

  auto rules = api({"adrules"}, R"({"routing": {"rules": [{"domain": ["orvanta.test"], "outboundTag": "direct"}]}})");
  EXPECT_EQ(rules.exitCode, 0u) << rules.err;
  // The opening line is worded differently from that of ado, in capitals as well as punctuation;
  // rmo below shares this one.
  EXPECT_EQ(rules.out, "reading from stdin:\n{}\n");
  // The core began with the blocked outbound alone, which stays the default, so an answer of 200
  // proves both the new outbound and the new rule.
  EXPECT_TRUE(fetch("orvanta.test").starts_with("HTTP/1.1 200"));

  // A connection opened through an outbound keeps it after the outbound is gone.
  auto open = socksConnect(ctx, 10830, "orvanta.test", 80);
  ASSERT_TRUE(open.stream);
  auto removed = api({"rmo"}, R"({"outbounds": [{"tag": "direct"}, {"tag": "unknown"}]})");
  // Removing a tag that does not exist is no error: it gets the same "{}" and the exit code stays
  // 0.
  EXPECT_EQ(removed.exitCode, 0u) << removed.err;
  EXPECT_EQ(removed.out, "reading from stdin:\nremoving: direct\n{}\nremoving: unknown\n{}\n");
  ASSERT_TRUE(open.stream->Write(ctx, "GET /bytes/10 HTTP/1.0\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(readToEnd(ctx, *open.stream).starts_with("HTTP/1.1 200"));
  // The rule now names a missing outbound: the connection is closed.
  EXPECT_FALSE(fetch("orvanta.test").starts_with("HTTP/1.1 200"));

  // A rejected replacement has already cleared the old rules; a mistake caught by the command changes nothing.
  ASSERT_EQ(api({"ado"}, R"({"outbounds": [{"tag": "direct2", "protocol": "freedom"}]})").exitCode, 0u);
  ASSERT_EQ(api({"adrules"}, R"({"routing": {"rules": [{"port": "80", "outboundTag": "direct2"}]}})").exitCode, 0u);
  // The rule has no target, so the command fails while building it and sends nothing; the fetch
  // below still finds the earlier rule in force.
  auto badConf = api({"adrules"}, R"({"routing": {"rules": [{"port": "80"}]}})");
  EXPECT_EQ(badConf.exitCode, 1u);
  EXPECT_NE(badConf.err.find("failed to build conf:"), std::string::npos) << badConf.err;
  EXPECT_TRUE(fetch("orvanta.test").starts_with("HTTP/1.1 200"));
  // Each rule is well formed on its own, so the command sends them. It is the core that refuses
  // the repeated ruleTag, by which time the old rules are gone.
  auto rejected = api({"adrules"}, R"({"routing": {"rules": [
      {"ruleTag": "t", "port": "80", "outboundTag": "direct2"}, {"ruleTag": "t", "port": "81", "outboundTag": "x"}]}})");
  EXPECT_EQ(rejected.exitCode, 1u);
  EXPECT_NE(rejected.err.find("failed to perform AddRule: rpc error: code = Unknown desc = "), std::string::npos)
      << rejected.err;
  EXPECT_FALSE(fetch("orvanta.test").starts_with("HTTP/1.1 200"));  // the default, block, takes everything

  auto noRouting = api({"adrules"}, "{}");
  EXPECT_NE(noRouting.err.find("config did not have \"routing\" field"), std::string::npos) << noRouting.err;
  EXPECT_NE(api({"ado"}, "{").err.find("failed to decode stdin:"), std::string::npos);
  EXPECT_NE(api({"ado"}, R"({"outbounds": []})").err.find("no valid outbound found"), std::string::npos);
}

TEST(CoreLive, WaitsTheWholeTimeForAListenerAndSaysWhenServicesAreOff) {
  // Nothing was started for this part, so it needs no lab. The "-t 1" limits the wait for a
  // listener to one second.
  auto absent = runCore({"api", "ado", "-s", "127.0.0.1:1", "-t", "1"}, R"({"outbounds": [{"tag": "a",
    "protocol": "freedom"}]})");
  EXPECT_EQ(absent.exitCode, 1u);
  EXPECT_NE(absent.err.find("failed to dial 127.0.0.1:1"), std::string::npos) << absent.err;

  if (!inLab()) GTEST_SKIP() << "outside the lab";
  // Only the statistics service is enabled, while removing an outbound belongs to another. The API
  // is reachable, so the failure must be an unimplemented method and not a failed dial.
  RunningCore core(R"({"api": {"tag": "api", "listen": "127.0.0.1:10840", "services": ["StatsService"]}})");
  ASSERT_TRUE(core.WaitFor("started")) << core.Output();
  auto off = runCore({"api", "rmo", "-s", "127.0.0.1:10840", "-t", "2"}, R"({"outbounds": [{"tag": "a"}]})");
  EXPECT_EQ(off.exitCode, 1u);
  EXPECT_NE(off.err.find("failed to remove outbound: rpc error: code = Unimplemented"), std::string::npos) << off.err;
}

}  // namespace
}  // namespace xray
