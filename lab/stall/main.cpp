// stall SOCKET UID CONNECTIONS: as the user UID, opens that many connections to the control socket and, on each,
// lets the service's answers back up by never reading them: it sends status requests one at a time until one is not
// answered (the service's writes to it wait for room). Then, connection by connection, it sends a request whose price
// spends what the waiting ones leave of that connection's budget, until the requests of all its connections hold
// what the requests of every caller may cost together. It writes "ready" on standard output once the service has read
// them, and
// ends, all connections with it, when its standard input ends. Runs as root; exits 0, or 1 on a failure.
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/internal/ipcsrv/server.hpp"

namespace {

using namespace std::chrono_literals;

// How long an answer may take before the connection counts as full: far beyond a status answer's time.
constexpr auto kAnswerWait = 3s;
const std::string kStatus = R"({"id":1,"method":"status"})";

bool sendAll(int fd, const std::string& line) {
  std::string data = line + "\n";
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A request to a method the caller may not use, whose line is priced exactly `price`: a list of small numbers, and
// a text that makes up the rest.
std::string pricedRequest(size_t price) {
  auto line = [](size_t numbers, size_t pad) {
    std::string s = R"({"id":2,"method":"stall","params":[")" + std::string(pad, 'x') + "\"";
    for (size_t i = 0; i < numbers; ++i) s += ",7";
    return s + "]}";
  };
  const size_t base = ipcsrv::Price(line(0, 0));
  const size_t perNumber = ipcsrv::Price(line(1, 0)) - base;
  size_t numbers = (price - base) / perNumber;
  size_t rest = price - base - numbers * perNumber;
  std::string out = line(numbers, rest / 2);
  return ipcsrv::Price(out) == price ? out : "";
}

// The answers that have arrived whole, read without taking them.
size_t answered(int fd) {
  std::string peeked(static_cast<size_t>(std::max(unread(fd), 0)), '\0');
  ssize_t n = peeked.empty() ? 0 : ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return 0;
  return static_cast<size_t>(std::count(peeked.begin(), peeked.begin() + n, '\n'));
}

// Lets the service's answers back up on one connection; how many status requests then wait for their answers to go
// out, each holding its price, or -1 when the service could not be reached or answered nothing.
int fill(int fd) {
  for (int sent = 1;; ++sent) {
    int before = unread(fd);
    if (before < 0 || !sendAll(fd, kStatus)) return -1;
    bool arrived = false;
    for (auto until = std::chrono::steady_clock::now() + kAnswerWait; std::chrono::steady_clock::now() < until;) {
      if (unread(fd) > before) {
        arrived = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!arrived) return sent == 1 ? -1 : sent - static_cast<int>(answered(fd));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || ::geteuid() != 0) {
    std::fprintf(stderr, "stall SOCKET UID CONNECTIONS, as root\n");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  int count = std::atoi(argv[3]);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;

  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<std::thread> fillers;
  std::vector<int> waiting(fds.size(), -1);
  for (size_t i = 0; i < fds.size(); ++i) fillers.emplace_back([&, i] { waiting[i] = fill(fds[i]); });
  for (auto& t : fillers) t.join();
  // What the waiting requests of every connection hold together; the first connections then spend the whole of
  // their budgets, and the last of them exactly what is left of what all requests may cost.
  size_t held = 0;
  for (int w : waiting) {
    if (w < 0) {
      std::fprintf(stderr, "stall: a connection was not filled\n");
      return 1;
    }
    held += static_cast<size_t>(w) * ipcsrv::Price(kStatus);
  }
  for (size_t i = 0; i < fds.size() && held < ipcsrv::kRequestCostTotal; ++i) {
    size_t room = ipcsrv::kRequestCost - static_cast<size_t>(waiting[i]) * ipcsrv::Price(kStatus);
    size_t price = std::min(room, ipcsrv::kRequestCostTotal - held);
    std::string line = pricedRequest(price);
    if (line.empty() || !sendAll(fds[i], line)) {
      std::fprintf(stderr, "stall: the request of %zu was not sent\n", price);
      return 1;
    }
    held += price;
  }
  // Once the service has read every line, it has taken their prices.
  for (int fd : fds) {
    int queued = 0;
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) std::this_thread::sleep_for(1ms);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
