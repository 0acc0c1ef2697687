// The cost of a diagnosis run beyond its slowest task (doctor.run_ratio): a run whose PowerShell hangs until its
// time limit and whose server endpoints never answer, over the longest of those tasks run alone. Every task of a run
// waits in parallel, so the run should last about as long as the hung tool.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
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
  double slowest = secondsOf([&] {
    doctor::collect::Snapshot s;
    doctor::collect::collectSections(ctx, s, {"devices"});
  });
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
