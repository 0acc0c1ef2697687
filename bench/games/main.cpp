// The games channel measured. At rest: the resident memory of the process with the manager running eight tunnels
// whose servers stay silent (games.idle_rss_mb), and the processor time it then takes, as a share of one core
// (games.idle_cpu_percent); silent servers keep every tunnel retrying its handshake, the busiest rest there is.
// Carrying: our bridge and tunnel beside Debian's wireguard-go on the kernel's TCP/IP as clients of the same lab
// games server, both up at once: the median and 99th-percentile delay of a UDP echo (games.rtt_ratio,
// games.rtt_p99_ratio, ours over theirs), a TCP stream's throughput (games.tcp_ratio) and the client's processor
// time for each gigabyte it sent (games.cpu_ratio).
//
// Both sides are measured alike. Each echo's game is a plain kernel UDP socket that sends the same datagram and
// waits in a blocking read: ours speaks SOCKS5 to the bridge as a game does, theirs goes to wireguard-go's
// interface. The echoes take turns in short blocks, each side going first in every other pair of blocks, and each
// block's first echoes are a warm-up that neither side counts; a machine whose load or speed drifts then weighs on
// both alike, and the tail of thousands of samples is not that of one unlucky stretch. The streams take turns over
// three rounds, each going first in turn.
//
// The server runs in a network namespace of its own behind a veth pair, so that its tunnel address is not one of
// this namespace's own: a kernel client here would otherwise deliver to it locally, past both tunnels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "net/socket.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/fallback.hpp"
#include "service/internal/awg/manager.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
// Blocks of echoes each side takes in turn, the echoes each block counts, and those before them that it does not.
constexpr int kBlocks = 60;
constexpr int kEchoes = 100;
constexpr int kWarmUp = 10;
constexpr size_t kEchoBytes = 64;
constexpr size_t kStreamBytes = size_t{256} << 20;  // each round
constexpr size_t kChunk = 64 << 10;
constexpr uint16_t kServerPort = 51870;
// The server's side of the veth pair; the lab's own network uses other addresses.
constexpr const char* kServerNet = "10.99.0";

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

// Another process's processor time, from /proc.
double cpuSecondsOf(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string labScript(const char* name) {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "../../../lab/games" / name).lexically_normal().string();
}

// A lab script that prints a line beginning with "ready" once it serves; ends when its input closes.
struct Script {
  std::optional<proc::Process> p;
  std::string said;

  bool Start(std::string program, std::vector<std::string> args) {
    auto started = proc::Process::Start(
        {.program = std::move(program), .args = std::move(args), .in = proc::Stdio::kPipe, .out = proc::Stdio::kPipe});
    if (!started) return false;
    p = std::move(*started);
    char buf[256];
    auto ready = base::Context::Background().WithTimeout(30s);
    while (said.find('\n', said.find("ready")) == std::string::npos) {
      auto n = p->Stdout()->Read(ready, buf);
      if (!n || *n == 0) return false;
      said.append(buf, *n);
    }
    return true;
  }
  ~Script() {
    if (!p) return;
    static_cast<void>(p->Stdin()->Close());
    static_cast<void>(p->Wait(base::Context::Background().WithTimeout(10s)));
  }
};

// One side's samples over all its rounds.
struct Tally {
  std::vector<double> delays;  // seconds
  double bytes = 0, secs = 0;  // of the streams
  double cpu = 0;              // seconds, while streaming

  // One stream's measure: counted when its answer says the whole stream arrived.
  bool Stream(bool whole, const char* side, double seconds, double cpuSeconds) {
    if (!whole) {
      std::fprintf(stderr, "bench-games: %s stream arrived short\n", side);
      return false;
    }
    bytes += static_cast<double>(kStreamBytes);
    secs += seconds;
    cpu += cpuSeconds;
    return true;
  }

  double median() { return at(0.5); }
  double p99() { return at(0.99); }
  double rate() const { return bytes / secs; }             // bytes per second
  double cpuPerGB() const { return cpu / (bytes / 1e9); }  // seconds

 private:
  double at(double q) {
    std::sort(delays.begin(), delays.end());
    return delays[std::min(delays.size() - 1, static_cast<size_t>(static_cast<double>(delays.size()) * q))];
  }
};

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The server's namespace, named for this process: its name is a file of the machine's, not of the lab's run.
struct ServerNamespace {
  const std::string name = "orvgs" + std::to_string(getpid());
  bool made = false;

  bool Make() {
    const std::string n = kServerNet;
    made = run("ip netns add " + name);
    return made && run("ip link add orvg0 type veth peer name orvg1 && ip link set orvg1 netns " + name) &&
           run("ip addr add " + n + ".1/24 dev orvg0 && ip link set orvg0 up") &&
           run("ip netns exec " + name + " sh -c 'ip addr add " + n + ".2/24 dev orvg1 && ip link set orvg1 up && " +
               "ip link set lo up'");
  }
  ~ServerNamespace() {
    if (made) run("ip netns del " + name);
  }
};

// The server's sink, on its tunnel address; its echo is at port 7 of the same address.
awg::Target sinkTarget() { return {net::IpAddress::V4(10, 66, 0, 1), {}, 5001}; }

// A game's echo: a plain kernel UDP socket connected to where its datagrams go, the same payload behind whatever
// header its path wants, a blocking read for the answer.
class echoer {
 public:
  ~echoer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const sockaddr_in& to, std::vector<uint8_t> header) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    header_ = header.size();
    out_ = std::move(header);
    out_.resize(header_ + kEchoBytes, 0x42);
    return true;
  }
  // One echo; the delay when it came back whole. Each echo carries its number, and a late answer to an earlier one
  // (which timed out) is passed over, so that no echo is timed by an answer that was already waiting.
  std::optional<double> Once() {
    ++number_;
    std::memcpy(out_.data() + header_, &number_, sizeof number_);
    auto t0 = Clock::now();
    if (send(fd_, out_.data(), out_.size(), 0) < 0) return std::nullopt;
    for (;;) {
      ssize_t n = recv(fd_, back_.data(), back_.size(), 0);
      if (n < static_cast<ssize_t>(out_.size())) return std::nullopt;
      uint32_t got = 0;
      std::memcpy(&got, back_.data() + header_, sizeof got);
      if (got == number_) break;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The first echoes wait for the handshake.
  bool Up() {
    for (int i = 0; i < 20; ++i) {
      if (Once()) return true;
    }
    return false;
  }
  // One block: the warm-up, then the counted echoes.
  bool Block(Tally& t) {
    for (int i = 0; i < kWarmUp + kEchoes; ++i) {
      auto took = Once();
      if (!took) return false;
      if (i >= kWarmUp) t.delays.push_back(*took);
    }
    return true;
  }

 private:
  int fd_ = -1;
  size_t header_ = 0;
  uint32_t number_ = 0;
  std::vector<uint8_t> out_, back_ = std::vector<uint8_t>(2048);
};

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// Ours: the process's bridge with one tunnel, reached as a game reaches it, by SOCKS5. Its socket is not pinned to
// the physical adapter: pinned, it would leave by the lab's default interface and never reach the server's veth.
class oursSide {
 public:
  bool Start(const clientapi::AWGConfig& config, const awg::Key& key) {
    bridge_ = awg::NewBridge(base::Clock::System());
    if (!bridge_->Start(base::Context::Background(), &config, std::make_shared<awg::Key>(key),
                        awg::Bridge::Options{.Bind = false})) {
      std::fprintf(stderr, "bench-games: the bridge did not start\n");
      return false;
    }
    for (int i = 0; i < 2000 && !bridge_->Status().Up; ++i) std::this_thread::sleep_for(5ms);
    if (!bridge_->Status().Up) {
      std::fprintf(stderr, "bench-games: our tunnel did not come up\n");
      return false;
    }
    auto [proxy, running] = bridge_->Proxy();
    socks_.Addr = proxy.Addr.ToString();
    socks_.User = proxy.User;
    socks_.Pass = proxy.Pass;
    // The association lives while its control connection does; the game's datagrams go to the relay it names.
    auto ctx = base::Context::Background().WithTimeout(30s);
    auto assoc = associate(ctx);
    if (!assoc) return false;
    ctl_ = std::move(assoc->first);
    std::vector<uint8_t> header = {0, 0, 0, 1, 10, 66, 0, 1, 0, 7};  // the echo, 10.66.0.1:7
    if (!echo_.Open(assoc->second, std::move(header)) || !echo_.Up()) {
      std::fprintf(stderr, "bench-games: our echo did not answer\n");
      return false;
    }
    return true;
  }
  ~oursSide() {
    if (ctl_) ctl_->Close();
    if (bridge_) bridge_->Stop();
  }
  echoer& echo() { return echo_; }

  bool Stream(Tally& t) {
    auto ctx = base::Context::Background().WithTimeout(300s);
    auto stream = socks_.DialTCP(ctx, sinkTarget());
    if (!stream) return false;
    const std::string chunk(kChunk, 'g');
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < kStreamBytes; sent += kChunk) {
      if (!(*stream)->Write(ctx, chunk)) return false;
    }
    static_cast<void>((*stream)->CloseWrite());
    auto answer = base::ReadAll(ctx, **stream, 64);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    return t.Stream(answer && *answer == "got " + std::to_string(kStreamBytes), "our", secs, cpu);
  }

 private:
  // The SOCKS5 dialogue of a UDP association, as a game's own client speaks it: the password method, the login, the
  // request, and the relay's address from the reply.
  std::optional<std::pair<base::StreamPtr, sockaddr_in>> associate(const base::Context& ctx) {
    auto at = net::Endpoint::Parse(socks_.Addr);
    if (!at) return std::nullopt;
    auto c = net::ConnectTcp(ctx, *at);
    if (!c) return std::nullopt;
    base::StreamPtr conn = std::move(*c);
    auto say = [&](std::vector<uint8_t> b) {
      return static_cast<bool>(conn->Write(ctx, {reinterpret_cast<const char*>(b.data()), b.size()}));
    };
    auto hear = [&](size_t n) -> std::optional<std::string> {
      std::string b(n, '\0');
      if (!base::ReadFull(ctx, *conn, b)) return std::nullopt;
      return b;
    };
    std::vector<uint8_t> login = {1, static_cast<uint8_t>(socks_.User.size())};
    login.insert(login.end(), socks_.User.begin(), socks_.User.end());
    login.push_back(static_cast<uint8_t>(socks_.Pass.size()));
    login.insert(login.end(), socks_.Pass.begin(), socks_.Pass.end());
    if (!say({5, 1, 2})) return std::nullopt;
    auto method = hear(2);
    if (!method || (*method)[1] != 2 || !say(login)) return std::nullopt;
    auto loggedIn = hear(2);
    if (!loggedIn || (*loggedIn)[1] != 0 || !say({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) return std::nullopt;
    auto reply = hear(10);
    if (!reply || (*reply)[1] != 0 || (*reply)[3] != 1) {
      std::fprintf(stderr, "bench-games: the bridge refused the association\n");
      return std::nullopt;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply->data() + 4, 4);
    std::memcpy(&relay.sin_port, reply->data() + 8, 2);
    if (relay.sin_addr.s_addr == 0) inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    return std::pair{std::move(conn), relay};
  }

  std::shared_ptr<awg::Bridge> bridge_;
  awg::SOCKS socks_;
  base::StreamPtr ctl_;
  echoer echo_;
};

// Theirs: wireguard-go's interface and the kernel's sockets.
class theirsSide {
 public:
  bool Start(const awg::Key& key, const awg::AWGKey& serverPublic) {
    if (!client_.Start(labScript("client"), {key.privateHex(), text::Hex(serverPublic),
                                             std::string(kServerNet) + ".2:" + std::to_string(kServerPort)})) {
      std::fprintf(stderr, "bench-games: wireguard-go's client did not start\n");
      return false;
    }
    wg_ = static_cast<uint32_t>(std::stoul(client_.said.substr(client_.said.find("ready") + 6)));
    if (!echo_.Open(v4("10.66.0.1", 7), {}) || !echo_.Up()) {
      std::fprintf(stderr, "bench-games: wireguard-go's tunnel did not come up\n");
      return false;
    }
    return true;
  }
  echoer& echo() { return echo_; }

  bool Stream(Tally& t) {
    sockaddr_in sink = v4("10.66.0.1", 5001);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(tcp, reinterpret_cast<sockaddr*>(&sink), sizeof sink) != 0) {
      close(tcp);
      return false;
    }
    const std::string chunk(kChunk, 'g');
    double cpu0 = cpuSeconds() + cpuSecondsOf(wg_);
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < kStreamBytes;) {
      ssize_t n = send(tcp, chunk.data(), std::min(kChunk, kStreamBytes - sent), 0);
      if (n <= 0) {
        close(tcp);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    shutdown(tcp, SHUT_WR);
    std::string answer(64, '\0');
    ssize_t got = recv(tcp, answer.data(), answer.size(), MSG_WAITALL);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() + cpuSecondsOf(wg_) - cpu0;
    close(tcp);
    answer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return t.Stream(answer == "got " + std::to_string(kStreamBytes), "wireguard-go's", secs, cpu);
  }

 private:
  Script client_;
  uint32_t wg_ = 0;
  echoer echo_;
};

clientapi::AWGServer entry(const awg::AWGKey& serverPublic, uint16_t port) {
  clientapi::AWGServer s;
  s.ID = "s0";
  s.Address = *net::Prefix::Parse("10.66.0.3/32");  // the server's second client: wireguard-go's is 10.66.0.2
  s.DNS = {*net::IpAddress::Parse("10.66.0.1")};
  s.MTU = 1280;
  s.Endpoint = {net::IpAddress::V4(10, 99, 0, 2), port};
  s.ServerPublicKey.bytes = serverPublic;
  s.H1 = {1, 1}, s.H2 = {2, 2}, s.H3 = {3, 3}, s.H4 = {4, 4};  // the plain message types wireguard-go reads
  s.AllowedIPs = {*net::Prefix::Parse("10.66.0.0/24")};
  return s;
}

void carrying() {
  ServerNamespace ns;
  if (!std::filesystem::exists("/usr/bin/wireguard-go") || !ns.Make()) {
    std::fprintf(stderr, "bench-games: no wireguard-go or no network namespace: the ratios are not measured\n");
    return;
  }
  // Each side a client of its own key, so that both may stay up at once.
  auto ourKey = awg::GenerateKey(), theirKey = awg::GenerateKey(), server = awg::GenerateKey();
  if (!ourKey || !theirKey || !server) return;
  Script serve;
  if (!serve.Start("/usr/sbin/ip",
                   {"netns", "exec", ns.name, labScript("serve"), server->privateHex(), text::Hex(theirKey->Public()),
                    std::to_string(kServerPort), text::Hex(ourKey->Public())})) {
    std::fprintf(stderr, "bench-games: the games server did not start\n");
    return;
  }
  clientapi::AWGConfig config;
  static_cast<clientapi::AWGServer&>(config) = entry(server->Public(), kServerPort);
  Tally a, b;
  {
    theirsSide them;
    oursSide us;
    if (!them.Start(*theirKey, server->Public()) || !us.Start(config, *ourKey)) return;
    for (int block = 0; block < kBlocks; ++block) {
      bool oursFirst = (block % 4 == 0) || (block % 4 == 3);
      echoer& first = oursFirst ? us.echo() : them.echo();
      echoer& second = oursFirst ? them.echo() : us.echo();
      if (!first.Block(oursFirst ? a : b) || !second.Block(oursFirst ? b : a)) {
        std::fprintf(stderr, "bench-games: an echo was lost\n");
        return;
      }
    }
    for (int round = 0; round < kRounds; ++round) {
      bool oursFirst = round % 2 == 0;
      if (!(oursFirst ? us.Stream(a) : them.Stream(b))) return;
      if (!(oursFirst ? them.Stream(b) : us.Stream(a))) return;
    }
  }
  std::printf("games.rtt_ratio %.3f\n", a.median() / b.median());
  std::printf("games.rtt_p99_ratio %.3f\n", a.p99() / b.p99());
  std::printf("games.tcp_ratio %.3f\n", a.rate() / b.rate());
  std::printf("games.cpu_ratio %.3f\n", a.cpuPerGB() / b.cpuPerGB());
  std::fprintf(
      stderr, "bench-games: ours %.0f/%.0f us, %.1f MB/s, %.2f s/GB; wireguard-go %.0f/%.0f us, %.1f MB/s, %.2f s/GB\n",
      a.median() * 1e6, a.p99() * 1e6, a.rate() / 1e6, a.cpuPerGB(), b.median() * 1e6, b.p99() * 1e6, b.rate() / 1e6,
      b.cpuPerGB());
}

void atRest() {
  auto loop = awg::Loop::Start(base::Clock::System());
  auto key = awg::GenerateKey();
  if (!loop || !key) return;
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
  if (!m.Start(base::Context::Background(), &config, std::make_shared<awg::Key>(*key), o)) return;
  std::this_thread::sleep_for(2s);  // past the first check cycles and handshake attempts

  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(10s);
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("games.idle_rss_mb %.1f\n", rssMb());
  std::printf("games.idle_cpu_percent %.3f\n", 100 * cpu / wall);
  m.Stop();
}

}  // namespace

int main() {
  base::SetLogSink(std::make_shared<Quiet>());
  atRest();
  carrying();
  return 0;
}
