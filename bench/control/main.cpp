// The control channel's cost: the median status round trip over a bare echo on the same kind of socket
// (control.status_ratio), and the same with a connection's pool full of blocked requests and a subscriber that
// never reads, over unloaded (control.loaded_ratio). Both are measured side by side in one run. Then what one user
// can make the service hold: the peak resident memory while four connections each send 64 requests of the largest
// frame that never finish (control.flood_rss_mb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "core/ipc/conn.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/ipcsrv/pipe.hpp"
#include "service/internal/ipcsrv/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 3000;
constexpr int kWarmup = 200;
constexpr int kBlocked = 64;  // the pooled requests one connection may have admitted
constexpr int kFloodConnections = 4;
constexpr auto kFloodFor = 3s;

// Discards the log: the bench measures the channel, not the terminal.
class Quiet final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view, std::span<const base::Field>) override {}
};

// The core, with one method more that blocks until the bench lets go: what fills a connection's pool.
class Blocking final : public ipcsrv::Handler {
 public:
  explicit Blocking(app::Service& core) : core_(core) {}
  std::vector<std::string> Events(const base::Context& ctx, const peer::Info* caller,
                                  std::vector<std::string> names) override {
    return core_.Events(ctx, caller, std::move(names));
  }
  ipcsrv::Reply Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                       const json::Raw& params) override {
    if (method == "bench.block") {
      release.Wait();
      return ipcsrv::Reply{};
    }
    return core_.Handle(ctx, caller, method, params);
  }
  void Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) override {
    core_.Snapshot(names, send);
  }
  base::Signal release;

 private:
  app::Service& core_;
};

pipes::ConnPtr dial(const std::string& name) {
  auto ctx = base::Context::Background().WithTimeout(10s);
  for (;;) {
    auto c = pipes::Dial(ctx, name);
    if (c) return std::move(*c);
    if (ctx.Ended()) {
      std::fprintf(stderr, "bench-control: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The median of `trips` round trips of one line on a connection.
double medianMicros(ipc::Conn& conn, std::string_view line, int trips) {
  auto ctx = base::Context::Background();
  std::vector<double> us;
  us.reserve(static_cast<size_t>(trips));
  for (int i = 0; i < kWarmup + trips; ++i) {
    auto began = Clock::now();
    if (!conn.WriteFrame(ctx, line) || !conn.ReadFrame(ctx)) {
      std::fprintf(stderr, "bench-control: the round trip failed\n");
      std::exit(1);
    }
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  return us[us.size() / 2];
}

// A bare echo of lines on the same kind of socket.
void echo(pipes::Listener& l) {
  auto c = l.Accept(base::Context::Background());
  if (!c) return;
  ipc::Conn conn(**c);
  auto ctx = base::Context::Background();
  for (;;) {
    auto line = conn.ReadFrame(ctx);
    if (!line || !conn.WriteFrame(ctx, *line)) return;
  }
}

// This process's resident memory in MiB, from the kernel's own count.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Four connections of one user each send 64 requests of the largest frame that block; the peak resident memory
// while they try for a few seconds. The clients share one line, so that what grows is the service's.
double floodMiB(const std::string& channel) {
  const std::string params(ipc::kMaxFrame - 64, 'x');
  const std::string line = R"({"id":1,"method":"bench.block","params":")" + params + "\"}\n";
  auto stop = base::Context::Background().WithCancel();
  std::vector<pipes::ConnPtr> conns;
  std::vector<std::thread> writers;
  conns.reserve(kFloodConnections);
  writers.reserve(kFloodConnections);
  for (int c = 0; c < kFloodConnections; ++c) conns.push_back(dial(channel));
  for (auto& conn : conns) {
    writers.emplace_back([&stop, &line, &conn] {
      for (int i = 0; i < kBlocked; ++i) {
        if (!conn->Write(stop, line)) return;
      }
    });
  }
  double peak = 0;
  for (auto began = Clock::now(); Clock::now() - began < kFloodFor;) {
    peak = std::max(peak, residentMiB());
    std::this_thread::sleep_for(20ms);
  }
  stop.Cancel();
  for (auto& w : writers) w.join();
  return peak;
}

}  // namespace

int main() {
  base::SetLogSink(std::make_shared<Quiet>());
  std::string dir = files::Join(files::TempDir(), "bench-control");
  static_cast<void>(files::RemoveAll(dir));
  if (!files::CreateDirs(dir)) return 1;

  // The echo.
  auto echoListener = pipes::Listen({.name = files::Join(dir, "echo.sock")}).value();
  std::thread echoing([&] { echo(*echoListener); });
  auto echoConn = dial(files::Join(dir, "echo.sock"));
  ipc::Conn echoFramed(*echoConn);

  // The channel, on the core.
  app::Deps d;
  d.Version = "0.4.8";
  d.OS = "windows";
  d.DataDir = files::Join(dir, "data");
  d.TUNSupported = true;
  d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
  d.Unprotect = d.Protect;
  ipcsrv::Bus bus;
  auto core = app::Service::New(&bus, d).value();
  static_cast<void>(core->Start());
  Blocking handler(*core);
  ipcsrv::Server server(handler, bus);
  std::string channel = files::Join(dir, "kv.sock");
  auto listener = ipcsrv::ListenPipe(channel).value();
  std::thread serving([&] { server.Serve(listener); });

  auto statusConn = dial(channel);
  ipc::Conn status(*statusConn);
  const std::string statusLine = R"({"id":1,"method":"status"})";
  const std::string& echoLine = statusLine;

  double bare = medianMicros(echoFramed, echoLine, kTrips);
  double unloaded = medianMicros(status, statusLine, kTrips);

  // Load: one connection's pool full of requests that never finish, and a subscriber that never reads while the
  // status is published all the time.
  auto blockedConn = dial(channel);
  ipc::Conn blocked(*blockedConn);
  for (int i = 0; i < kBlocked; ++i) {
    static_cast<void>(blocked.WriteFrame(base::Context::Background(),
                                         R"({"id":)" + std::to_string(i + 10) + R"(,"method":"bench.block"})"));
  }
  auto deafConn = dial(channel);
  ipc::Conn deaf(*deafConn);
  static_cast<void>(
      deaf.WriteFrame(base::Context::Background(), R"({"id":1,"method":"subscribe","params":{"events":["status"]}})"));
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    while (publishing) {
      static_cast<void>(core->SettingsSet(ipc::SettingsPatch{}));  // every change publishes the status
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  double loaded = medianMicros(status, statusLine, kTrips);
  publishing = false;
  publisher.join();

  double flood = floodMiB(channel);

  std::printf("control.status_rtt_us %.1f\n", unloaded);
  std::printf("control.echo_rtt_us %.1f\n", bare);
  std::printf("control.loaded_rtt_us %.1f\n", loaded);
  std::printf("control.status_ratio %.3f\n", unloaded / bare);
  std::printf("control.loaded_ratio %.3f\n", loaded / unloaded);
  std::printf("control.flood_rss_mb %.1f\n", flood);
  std::fflush(stdout);

  handler.release.Fire();
  server.Close();
  listener->Close();
  serving.join();
  echoListener->Close();
  echoConn.reset();
  echoing.join();
  core->Close();
  static_cast<void>(files::RemoveAll(dir));
  return 0;
}
