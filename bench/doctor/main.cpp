// The cost of a diagnosis run beyond its slowest task (doctor.run_ratio): a run whose PowerShell hangs until its
// time limit and whose server endpoints never answer, over the longest of those tasks run alone. Every task of a run
// waits in parallel, so the run should last about as long as the hung tool.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"
#include "doctor/probe/reach.hpp"
#include "lab/testing/scratch.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The lab's host that swallows every packet: each probe to it waits out its own limit.
constexpr const char* kSilentHost = "203.0.113.20";
constexpr int kSilentProbes = 4;
// The sections that each start a PowerShell of their own.
constexpr std::array<std::string_view, 4> kPowerShellSections = {"devices", "firewall", "netProfiles", "security"};

double secondsOf(const std::function<void()>& task) {
  auto start = Clock::now();
  task();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<doctor::collect::Endpoint> silentEndpoints() {
  std::vector<doctor::collect::Endpoint> out;
  out.reserve(kSilentProbes);
  for (int i = 0; i < kSilentProbes; ++i)
    out.push_back({.Name = "Сервер " + std::to_string(i + 1), .Host = kSilentHost, .Port = 443 + i});
  return out;
}

}  // namespace

int main() {
  // A system folder whose PowerShell never answers.
  labtest::Scratch system{"orv-bench-doctor-"};
  const std::string ps = system / "WindowsPowerShell\\v1.0\\powershell.exe";
  if (!files::WriteFile(ps, "#!/bin/sh\nexec sleep 600\n") || ::chmod(ps.c_str(), 0755) != 0) {
    std::fprintf(stderr, "bench-doctor: cannot write the hung tool\n");
    return 1;
  }
  ::setenv("ORV_SYSTEM_DIR", system.path().c_str(), 1);
  ::setenv("ORV_PROGRAM_DATA", (system / "data").c_str(), 1);

  const base::Context ctx = base::Context::Background();
  // Each PowerShell section waits out its own limit, the firewall's longest of them; each is timed alone, side by
  // side, so the figure does not wait for their sum.
  double slowest = 0;
  {
    std::vector<double> alone(kPowerShellSections.size());
    std::vector<std::thread> timers;
    for (size_t i = 0; i < kPowerShellSections.size(); ++i) {
      timers.emplace_back([&, i] {
        alone[i] = secondsOf([&] {
          doctor::collect::Snapshot s;
          doctor::collect::collectSections(ctx, s, {kPowerShellSections[i]});
        });
      });
    }
    for (std::thread& t : timers) t.join();
    slowest = *std::max_element(alone.begin(), alone.end());
  }
  auto env =
      doctor::probe::newNetEnv([](const base::Context& c, std::string_view h) { return dns::SystemLookup(c, h); });
  for (const doctor::collect::Endpoint& e : silentEndpoints()) {
    slowest = std::max(slowest, secondsOf([&] { doctor::probe::probeEndpoints(ctx, env, {e}); }));
  }

  doctor::update::Options options;
  options.Endpoints = silentEndpoints();
  bool ok = false;
  double run = secondsOf([&] { ok = doctor::Run(ctx, options).has_value(); });
  if (!ok || slowest <= 0) {
    std::fprintf(stderr, "bench-doctor: the run failed\n");
    return 1;
  }
  std::printf("doctor.run_seconds %.2f\n", run);
  std::printf("doctor.slowest_task_seconds %.2f\n", slowest);
  std::printf("doctor.run_ratio %.3f\n", run / slowest);
  return 0;
}
