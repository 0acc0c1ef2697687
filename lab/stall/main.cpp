// stall SOCKET UID CONNECTIONS: as the user UID, opens that many connections to the control socket and, on each,
// lets the service's answers back up by never reading them: it sends status requests one at a time until one is not
// answered (the service's writes to it wait for room), then one request whose price spends what is left of the
// connection's budget. It writes "ready" on standard output once every connection holds its budget, and ends, all
// connections with it, when its standard input ends. Runs as root; exits 0, or 1 on a failure.
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// Fills one connection; false when the service could not be reached or stopped answering too early.
bool fill(int fd) {
  for (int sent = 0;; ++sent) {
    int before = unread(fd);
    if (before < 0 || !sendAll(fd, kStatus)) return false;
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + kAnswerWait; std::chrono::steady_clock::now() < until;) {
      if (unread(fd) > before) {
        answered = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!answered) {
      if (sent == 0) return false;  // not a single answer: nothing to do with room
      break;
    }
  }
  std::string line = pricedRequest(ipcsrv::kRequestCost - ipcsrv::Price(kStatus));
  return !line.empty() && sendAll(fd, line);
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
  std::vector<char> ok(fds.size(), 0);
  for (size_t i = 0; i < fds.size(); ++i) fillers.emplace_back([&, i] { ok[i] = fill(fds[i]); });
  for (auto& t : fillers) t.join();
  for (char c : ok) {
    if (!c) {
      std::fprintf(stderr, "stall: a connection was not filled\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
