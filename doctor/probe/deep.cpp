// The per-server check's run: the core's configuration and start (or the host's own core), and each server's tunnel
// probe, stall test and direct look at a failure.
#include "doctor/probe/deep.hpp"

#include <array>
#include <functional>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/json/write.hpp"
#include "base/syserr.hpp"
#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "core/health/socks.hpp"
#include "doctor/collect/tables.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

constexpr auto kCoreReady = 10s;  // the core's start, until every inbound accepts

}  // namespace

std::string deepLogin() {
  std::array<uint8_t, 12> bytes{};
  (void)crypto::RandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// A free TCP port on the loopback, as the system hands one out.
base::Result<int> freeLoopbackPort() {
  auto l = net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0"));
  if (!l) return base::Fail(l.error());
  int port = (*l)->LocalEndpoint().port;
  (*l)->Close();
  return port;
}

namespace {

class XrayProcess : public collect::RunningCore {
 public:
  XrayProcess(proc::Job job, proc::Process process) : job_(std::move(job)), process_(std::move(process)) {}
  ~XrayProcess() override {
    (void)process_.Kill();
    (void)process_.Wait(base::Context::Background().WithTimeout(5s));
  }

 private:
  proc::Job job_;  // closed after the kill: whatever the core started ends too
  proc::Process process_;
};

bool allListen(const base::Context& ctx, const std::vector<int>& ports) {
  for (int port : ports) {
    auto c = net::ConnectTcp(ctx.WithTimeout(500ms), *net::Endpoint::Parse("127.0.0.1:" + std::to_string(port)));
    if (!c) return false;
  }
  return true;
}

// The way into one server's tunnel: the tunnel probe, and the stall test (unset: none).
struct Through {
  std::function<health::Result(const base::Context&, const health::Tests&)> probe;
  std::function<base::Result<health::Frozen>(const base::Context&, std::string_view url)> freeze;
};

// Through the inbound of the check's own core, with the environment's probes.
Through throughInbound(const NetEnv& env, const std::string& socks) {
  Through t{.probe = [&env, socks](const base::Context& ctx, const health::Tests& tests) {
    return env.viaSocks(ctx, socks, tests);
  }};
  if (env.freeze) {
    t.freeze = [&env, socks](const base::Context& ctx, std::string_view url) { return env.freeze(ctx, socks, url); };
  }
  return t;
}

// Through a host's own core.
Through throughHost(const collect::CoreDialerPtr& dialer) {
  net::DialFunc dial = collect::DialThrough(dialer);
  return {
      .probe = [dial](const base::Context& ctx,
                      const health::Tests& tests) { return health::ViaDial(ctx, dial, tests); },
      .freeze = [dial](const base::Context& ctx, std::string_view url) { return health::FreezeVia(ctx, dial, url); }};
}

// One server: the tunnel probe, then the stall test of a working tunnel, and for one that carried nothing a direct
// look, which tells a server that cannot even be reached.
void checkServer(const base::Context& ctx, const NetEnv& env, const Through& through, bool noDownload,
                 collect::ServerProbe& p) {
  health::Tests tests{.ProbeURL = env.urls.DeepProbe};
  if (p.CDN) {
    tests.Sites = env.urls.LightSites;
  } else if (!env.urls.DeepSites.empty()) {
    tests.Sites = env.urls.DeepSites;
  }
  auto [r, ok] = safe<health::Result>([&] { return through.probe(ctx, tests); });
  if (!ok) r = health::Result{.Verdict = std::string(health::verdict::kError), .Detail = "сбой проверки"};
  p.Verdict = r.Verdict;
  p.HTTPms = r.HTTPms;
  p.SitesOK = r.SitesOK;
  p.Sites = r.Sites;
  p.Detail = r.Detail;
  if (p.Verdict == health::verdict::kOk || p.Verdict == health::verdict::kSlow) {
    if (noDownload || !through.freeze) return;
    auto [f, fok] = safe<std::optional<base::Result<health::Frozen>>>(
        [&]() -> std::optional<base::Result<health::Frozen>> { return through.freeze(ctx, env.urls.Freeze); });
    // A tunnel whose data stops within the first kilobytes does not work, however well its short probe went.
    if (fok && f && *f && (**f).frozen) {
      p.Frozen = true;
      p.Verdict = std::string(health::verdict::kZombie);
    }
    return;
  }
  if (r.Local || ctx.Ended() || !env.endpoint) return;
  auto [direct, dok] = safe<health::Result>([&] { return env.endpoint(ctx, p.Host, p.Port, p.SNI, !p.NoTLS); });
  if (dok && (direct.Verdict == health::verdict::kTCP || direct.Verdict == health::verdict::kTLS)) {
    p.Verdict = direct.Verdict;
    p.Detail = direct.Detail;
  }
}

// The address to give the core: with a bound adapter, the server's IPv4 address past the VPN (never a fake one).
std::optional<std::string> addressPastVPN(const base::Context& ctx, const NetEnv& env, const std::string& host) {
  if (auto ip = net::IpAddress::Parse(host); ip) return host;
  if (!env.dialer.resolve) return std::nullopt;
  auto ips = env.dialer.resolve(ctx, host);
  if (!ips) return std::nullopt;
  for (const net::IpAddress& ip : *ips) {
    if (ip.IsV4() && !collect::inRange(ip, collect::Range::kFakeIP)) return ip.ToString();
  }
  return std::nullopt;
}

void setAddress(json::Value& outbound, const std::string& address) {
  json::Value* settings = outbound.Find("settings");
  for (const char* list : {"vnext", "servers"}) {
    json::Value* l = settings ? settings->Find(list) : nullptr;
    if (l && l->AsArray() && !l->AsArray()->empty() && l->AsArray()->front().AsObject()) {
      l->AsArray()->front().AsObject()->Set("address", address);
      return;
    }
  }
}

std::string startError(const base::Error& err) {
  if (err.Is(base::errc::kAccessDenied) || err.SystemCode() == base::win::kAccessDenied) {
    return std::string(kXrayNoAccess);
  }
  if (err.Is(base::errc::kNotFound) || err.SystemCode() == base::win::kFileNotFound) return std::string(kXrayMissing);
  return "xray не запустился: " + err.Message();
}

}  // namespace

std::string deepConfig(const DeepPlan& plan, const std::vector<int>& ports, std::string_view user,
                       std::string_view pass) {
  json::Array inbounds, outbounds, rules;
  for (size_t i = 0; i < plan.servers.size() && i < ports.size(); ++i) {
    std::string in = "deep-in-" + std::to_string(i), out = "deep-" + std::to_string(i);
    json::Object account{{"user", std::string(user)}, {"pass", std::string(pass)}};
    inbounds.push_back(json::Object{
        {"tag", in},
        {"protocol", "socks"},
        {"listen", "127.0.0.1"},
        {"port", ports[i]},
        {"settings", json::Object{{"auth", "password"}, {"accounts", json::Array{account}}, {"udp", false}}}});
    json::Value outbound = plan.servers[i].outbound;
    outbound.AsObject()->Set("tag", out);
    outbounds.push_back(std::move(outbound));
    rules.push_back(json::Object{{"type", "field"}, {"inboundTag", json::Array{in}}, {"outboundTag", out}});
  }
  outbounds.push_back(json::Object{{"tag", "deep-block"}, {"protocol", "blackhole"}});
  json::Object config{{"log", json::Object{{"loglevel", "warning"}}},
                      {"inbounds", std::move(inbounds)},
                      {"outbounds", std::move(outbounds)},
                      {"routing", json::Object{{"rules", std::move(rules)}}}};
  return json::Write(config);
}

base::Result<std::unique_ptr<collect::RunningCore>> startXray(const base::Context& ctx, std::string_view path,
                                                              std::string_view assets, std::string_view config,
                                                              const std::vector<int>& ports) {
  if (path.empty() || !files::Exists(std::string(path))) return base::Fail(std::string(kXrayMissing));
  std::vector<std::string> env;
  for (std::string& e : proc::Environment()) {
    if (!text::ToLower(e).starts_with("xray_location_asset=")) env.push_back(std::move(e));
  }
  if (!assets.empty()) env.push_back("XRAY_LOCATION_ASSET=" + std::string(assets));
  auto job = proc::Job::Create();
  if (!job) return base::Fail(startError(job.error()));
  // A core that the system refuses the job (no nested jobs) still runs; the check stops it itself.
  base::Status refused = base::Ok();
  proc::Command command{.program = std::string(path),
                        .args = {"run", "-c", "stdin:"},
                        .env = std::move(env),
                        .in = proc::Stdio::kPipe,
                        .job = &*job,
                        .jobRefused = &refused};
  auto started = proc::Process::Start(command);
  if (!started) return base::Fail(startError(started.error()));
  auto core = std::make_unique<XrayProcess>(std::move(*job), *started);
  // The core reads its configuration to the end of its input before it starts.
  auto written = started->Stdin()->Write(ctx, config);
  (void)started->Stdin()->CloseWrite();
  if (!written) return base::Fail("xray не запустился: конфигурация не передана: " + written.error().Message());
  auto ready = ctx.WithTimeout(kCoreReady);
  while (!allListen(ready, ports)) {
    if (auto code = started->ExitCode(); code) {
      return base::Fail("xray не запустился: код выхода " + proc::ExitCodeText(*code));
    }
    if (ready.Ended()) {
      return base::Fail(ctx.Ended() ? std::string("xray не запустился: проверка прервана")
                                    : "xray не запустился: нет ответа за " + std::to_string(kCoreReady.count()) + " с");
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unique_ptr<collect::RunningCore>(std::move(core));
}

namespace {

// One run of the core at XrayPath for every server: inbound i is routed to server i.
void checkThroughCore(const base::Context& ctx, const NetEnv& env, const collect::Options& options, const DeepPlan& run,
                      const std::vector<size_t>& runAt, collect::DeepProbe& out) {
  std::vector<int> ports;
  for (size_t i = 0; i < run.servers.size(); ++i) {
    auto port = freeLoopbackPort();
    if (!port) {
      out.Err = "xray не запустился: нет свободного порта: " + port.error().Message();
      return;
    }
    ports.push_back(*port);
  }
  const std::string user = deepLogin(), pass = deepLogin();
  const std::string config = deepConfig(run, ports, user, pass);
  auto core = env.startXray ? env.startXray(ctx, options.XrayPath, options.XrayAssets, config, ports)
                            : startXray(ctx, options.XrayPath, options.XrayAssets, config, ports);
  if (!core) {
    out.Err = core.error().Message();
    return;
  }
  base::TaskGroup checks;
  for (size_t i = 0; i < run.servers.size(); ++i) {
    checks.Go("server check", [&, i] {
      std::string socks = health::SocksAddrWithAuth("127.0.0.1:" + std::to_string(ports[i]), user, pass);
      checkServer(ctx, env, throughInbound(env, socks), false, out.Servers[runAt[i]]);
    });
  }
  checks.Wait();
}

// In the host's own process: its core opened on each server's outbound. The stall test is left out on request, and
// while the device is on a mobile network.
void checkInHost(const base::Context& ctx, const NetEnv& env, const collect::ServerCheck& check,
                 const std::function<std::string()>& netNow, const DeepPlan& run, const std::vector<size_t>& runAt,
                 collect::DeepProbe& out) {
  if (!check.Open) {
    out.Err = "нет проверки серверов";
    return;
  }
  base::TaskGroup checks;
  for (size_t i = 0; i < run.servers.size(); ++i) {
    checks.Go("server check", [&, i] {
      collect::ServerProbe& p = out.Servers[runAt[i]];
      auto dialer = check.Open(ctx, {json::Write(run.servers[i].outbound)});
      if (!dialer || !*dialer) {
        p.Verdict = std::string(health::verdict::kError);
        p.Detail = dialer ? "ядро не ответило" : health::LimitDetail("ядро не открылось: " + dialer.error().Message());
        return;
      }
      const bool light = check.NoDownload || (netNow && netNow() == "cellular");
      checkServer(ctx, env, throughHost(*dialer), light, p);
      (*dialer)->Close();
    });
  }
  checks.Wait();
}

}  // namespace

std::optional<collect::DeepProbe> probeDeep(const base::Context& parent, const NetEnv& env, std::string_view boundIf,
                                            const collect::Options& options) {
  const bool inproc = options.ServerCheck.has_value();
  const std::vector<collect::ProfileConfig>& profiles = inproc ? options.ServerCheck->Profiles : options.Profiles;
  if (profiles.empty() || (!inproc && options.XrayPath.empty())) return std::nullopt;
  DeepPlan plan = deepPlan(profiles);
  if (plan.servers.empty()) return std::nullopt;
  auto ctx = parent.WithTimeout(kDeepLimit);

  collect::DeepProbe out;
  out.Profiles = plan.profiles;
  // Servers whose address is not known past the VPN stay in the list, unchecked, and out of the core's configuration.
  DeepPlan run;
  std::vector<size_t> runAt;
  for (size_t i = 0; i < plan.servers.size(); ++i) {
    DeepServer& s = plan.servers[i];
    out.Servers.push_back(s.probe);
    if (!boundIf.empty()) {
      auto address = addressPastVPN(ctx, env, s.probe.Host);
      if (!address) {
        out.Servers.back().Detail = std::string(kNoAddressPastVPN);
        ++out.Unresolved;
        continue;
      }
      setAddress(s.outbound, *address);
    }
    run.servers.push_back(s);
    runAt.push_back(i);
  }
  if (run.servers.empty()) return out;
  if (inproc) {
    checkInHost(ctx, env, *options.ServerCheck, options.NetNow, run, runAt, out);
  } else {
    checkThroughCore(ctx, env, options, run, runAt, out);
  }
  for (collect::ServerProbe& s : out.Servers) {
    if (!s.Verdict.empty() || !s.Detail.empty() || !ctx.Ended()) continue;
    s.Verdict = std::string(health::verdict::kError);
    s.Detail = "проверка прервана";
  }
  return out;
}

}  // namespace doctor::probe
