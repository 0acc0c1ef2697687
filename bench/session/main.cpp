// The sessions' cost, measured side by side in one run on the lab's stand-in core, on a service made of the sessions
// and the core's process parts alone (no control channel, logs, kill switch, games bridge, doctor host, updater or
// network watcher: the shipped service's own figures are bench-service's, kvelo_svc.*):
//   session.connect_overhead_ms     request to "connected", less the core's own start, one probe and the poll interval;
//   session.bare_idle_rss_mb        that service's resident memory while connected and idle;
//   session.bare_idle_anon_mb       the part of it that is its own, not its code's pages;
//   session.bare_idle_cpu_percent   its processor time while connected and idle, over wall time;
//   session.leak_count              threads, descriptors and core processes gained over 200 connects and disconnects.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/health/health.hpp"
#include "lab/testing/standin.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {

// Stands in for the login, as the sessions' tests do.
class SessionsBench {
 public:
  static void login(Service& s, std::vector<CachedProfile> profiles) {
    auto cache = std::make_shared<SubCache>();
    cache->FetchedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    cache->Profiles = std::move(profiles);
    StateLock lock(s.mu_);
    s.login_->SetSubURLLocked(lock, "https://sub.example/s/lab");
    s.cache_->Replace(lock, cache);
  }
};

}  // namespace app

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kServerPort = 21500;
constexpr int kCycles = 200;
constexpr int kConnects = 10;

class Quiet final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view, std::span<const base::Field>) override {}
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool waitPort(int port, base::Duration limit) {
  const auto address = *net::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (net::ConnectTcp(base::Context::Background().WithTimeout(1s), address)) return true;
  }
  return false;
}

bool waitState(app::Service& s, std::string_view state) {
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (s.Status().state == state) return true;
  }
  return false;
}

size_t count(const std::string& dir) {
  auto entries = files::List(dir);
  return entries ? entries->size() : 0;
}

// Other processes of this program path.
size_t cores(const std::string& exe) {
  size_t n = 0;
  for (const auto& e : files::List("/proc").value_or(std::vector<files::Entry>{})) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(files::Join(files::Join("/proc", e.name), "exe"), ec);
    if (!ec && target.string() == exe) ++n;
  }
  return n;
}

// A figure of /proc/self/status in MB: VmRSS all resident pages, RssAnon those that are the process's own rather
// than pages of its program and libraries, which the page cache shares.
double statusMB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

app::CachedProfile server(int port) {
  app::CachedProfile p;
  p.ID = "srv";
  p.Name = "Сервер";
  p.Kind = "socks";
  p.Config = json::Raw::From(labtest::SocksServer(port)).value();
  return p;
}

}  // namespace

int main() {
  base::SetLogSink(std::make_shared<Quiet>());
  const std::string bin = files::DirName(*files::ModulePath());
  const std::string exe = files::Join(bin, "xray");
  std::string dir = files::Join(files::TempDir(), "bench-session");
  static_cast<void>(files::RemoveAll(dir));
  if (!files::CreateDirs(dir)) return 1;

  // The VPN server: a core of its own, from a copy of the program.
  const std::string serverExe = files::Join(dir, "server");
  if (!files::Copy(exe, serverExe, true)) return 1;
  const std::string serverConfig = files::Join(dir, "server.json");
  static_cast<void>(files::WriteFile(
      serverConfig, R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":)" +
                        std::to_string(kServerPort) +
                        R"(,"settings":{"auth":"noauth"}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})"));
  auto serverProc = xray::Runner{.Exe = serverExe, .AssetDir = bin}.Start(serverConfig);
  if (!serverProc || !waitPort(kServerPort, 20s)) return 1;

  app::Deps d;
  d.Version = "0.4.8";
  d.OS = "windows";
  d.DataDir = files::Join(dir, "data");
  d.XrayPath = exe;
  d.TUNSupported = true;
  d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
  d.Unprotect = d.Protect;
  d.Journal = state::Journal{files::Join(dir, "journal.json"), nullptr};
  app::AddCoreParts(d, app::CoreParts{.xrayPath = exe, .runDir = files::Join(d.DataDir, "run")});
  static_cast<void>(files::CreateDirs(files::Join(d.DataDir, "run")));
  auto core = app::Service::New(nullptr, d).value();
  static_cast<void>(core->Start());
  app::SessionsBench::login(*core, {server(kServerPort)});

  // The parts that are not the sessions' own: the core's start up to its health port, and one probe through it.
  std::vector<double> overheads;
  for (int i = 0; i < kConnects; ++i) {
    auto began = Clock::now();
    if (core->sessions().Connect({.profileId = "srv", .mode = "proxy"})) return 1;
    if (!waitState(*core, "connected")) return 1;
    double total = ms(Clock::now() - began);
    core->sessions().Disconnect();

    // The same configuration's core alone, started and probed the way a run is.
    auto built = d.Build(server(kServerPort).Config.text(), {.Mode = "proxy",
                                                             .SocksPort = 10808,
                                                             .HTTPPort = 10809,
                                                             .HealthSocksPort = 21510,
                                                             .HealthSocksUser = "u",
                                                             .HealthSocksPass = "p",
                                                             .LogLevel = "warning"});
    const std::string config = files::Join(dir, "alone.json");
    static_cast<void>(files::WriteFile(config, *built));
    auto started = Clock::now();
    auto alone = xray::Runner{.Exe = exe, .AssetDir = bin}.Start(config);
    if (!alone || !waitPort(21510, 20s)) return 1;
    double coreStart = ms(Clock::now() - started);
    auto probed = Clock::now();
    auto res = d.Probe(base::Context::Background(), "u:p@127.0.0.1:21510", 3500ms, 3);
    double probe = ms(Clock::now() - probed);
    static_cast<void>(alone->Stop());
    if (res.Verdict != "ok" && res.Verdict != "slow") return 1;
    const double poll = ms(core->timing().ReadyPoll);
    overheads.push_back(total - coreStart - probe - poll);
  }
  std::sort(overheads.begin(), overheads.end());

  // Idle while connected.
  if (core->sessions().Connect({.profileId = "srv", .mode = "proxy"}) || !waitState(*core, "connected")) return 1;
  std::this_thread::sleep_for(1s);
  double cpu0 = cpuSeconds();
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(10s);
  double cpuPercent = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count() * 100.0;
  double rss = statusMB("VmRSS:"), own = statusMB("RssAnon:");
  core->sessions().Disconnect();

  // What cycles leave behind.
  std::this_thread::sleep_for(200ms);
  size_t threads0 = count("/proc/self/task"), fds0 = count("/proc/self/fd"), procs0 = cores(exe);
  for (int i = 0; i < kCycles; ++i) {
    if (core->sessions().Connect({.profileId = "srv", .mode = "proxy"})) return 1;
    if (!waitState(*core, "connected")) return 1;
    core->sessions().Disconnect();
  }
  std::this_thread::sleep_for(500ms);
  auto gained = [](size_t before, size_t after) { return after > before ? after - before : 0; };
  size_t leaks =
      gained(threads0, count("/proc/self/task")) + gained(fds0, count("/proc/self/fd")) + gained(procs0, cores(exe));

  std::printf("session.connect_overhead_ms %.1f\n", overheads[overheads.size() / 2]);
  std::printf("session.bare_idle_rss_mb %.1f\n", rss);
  std::printf("session.bare_idle_anon_mb %.1f\n", own);
  std::printf("session.bare_idle_cpu_percent %.3f\n", cpuPercent);
  std::printf("session.leak_count %zu\n", leaks);
  std::fflush(stdout);
  core->Close();
  static_cast<void>(serverProc->Stop());
  return 0;
}
