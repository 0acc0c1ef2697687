// The games channel at rest: the resident memory of the process with the manager running eight tunnels whose
// servers stay silent (games.idle_rss_mb), and the processor time it then takes, as a share of one core
// (games.idle_cpu_percent). Silent servers keep every tunnel retrying its handshake: the busiest rest there is.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "service/internal/awg/manager.hpp"

namespace {

using namespace std::chrono_literals;

class Quiet final : public base::LogSink {
 public:
  void Write(base::Level, std::string_view, std::span<const base::Field>) override {}
};

double rssMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  base::SetLogSink(std::make_shared<Quiet>());
  auto loop = awg::Loop::Start(base::Clock::System());
  auto key = awg::GenerateKey();
  if (!loop || !key) return 1;

  clientapi::AWGConfig config;
  for (int i = 0; i < 8; ++i) {
    clientapi::AWGServer s;
    s.ID = "s" + std::to_string(i);
    s.Address = *net::Prefix::Parse("10.66.0.2/32");
    s.DNS = {*net::IpAddress::Parse("10.66.0.1")};
    s.MTU = 1280;
    s.Endpoint = {net::IpAddress::Loopback(net::Family::kV4), static_cast<uint16_t>(9 + i)};  // nothing answers
    s.ServerPublicKey.bytes = key->Public();
    s.S1 = 15, s.S2 = 20, s.S3 = 12, s.S4 = 14;
    s.H1 = {100, 200}, s.H2 = {201, 300}, s.H3 = {5, 5}, s.H4 = {7, 9};
    s.Jc = 3, s.Jmin = 10, s.Jmax = 50;
    s.PersistentKeepalive = 25;
    s.AllowedIPs = {*net::Prefix::Parse("0.0.0.0/0")};
    config.Servers.push_back(s);
  }
  awg::Manager m;
  awg::Manager::Options o;
  o.loop = loop->get();
  if (!m.Start(base::Context::Background(), &config, std::make_shared<awg::Key>(*key), o)) return 1;
  std::this_thread::sleep_for(2s);  // past the first check cycles and handshake attempts

  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(10s);
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("games.idle_rss_mb %.1f\n", rssMb());
  std::printf("games.idle_cpu_percent %.3f\n", 100 * cpu / wall);
  m.Stop();
  return 0;
}
