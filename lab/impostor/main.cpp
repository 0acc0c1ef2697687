// impostor SOCKET UID ROUNDS: in each round a process connects to the Unix socket as the user UID, hands the
// connection to a child of its own and then takes root's rights back, as a plain user's process does that runs a
// set-uid program; its id then names root while the connection is still the user's. The round's connecting process
// id is written as a line on standard output once it is root; the round ends, both processes with it, when a line
// comes on standard input. Runs as root; exits 0 after the last round, 1 on a failure.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void connectThenRise(const sockaddr_un& addr, uid_t uid, int ready, int release) {
  if (::setegid(uid) != 0 || ::seteuid(uid) != 0) ::_exit(2);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
  pid_t keeper = ::fork();
  if (keeper < 0) ::_exit(4);
  char c;
  if (keeper == 0) {  // holds the connection until the round ends
    [[maybe_unused]] auto n = ::read(release, &c, 1);
    ::_exit(0);
  }
  ::close(fd);
  if (::seteuid(0) != 0 || ::setegid(0) != 0) ::_exit(5);
  [[maybe_unused]] auto w = ::write(ready, "r", 1);
  [[maybe_unused]] auto n = ::read(release, &c, 1);
  ::waitpid(keeper, nullptr, 0);
  ::_exit(0);
}

bool round(const sockaddr_un& addr, uid_t uid) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    connectThenRise(addr, uid, ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  bool up = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (up) {
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    int next;
    while ((next = std::getchar()) != EOF && next != '\n') {
    }
  }
  ::close(release[1]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || ::geteuid() != 0) {
    std::fprintf(stderr, "impostor SOCKET UID ROUNDS, as root\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = argv[1];
  if (path.size() >= sizeof(addr.sun_path)) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  long rounds = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < rounds; ++i) {
    if (!round(addr, uid)) return 1;
  }
  return 0;
}
