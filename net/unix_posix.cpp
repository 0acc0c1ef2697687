// Unix-domain socket calls natively.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"
#include "net/unix_sys.hpp"

namespace net::unixsys {
namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the field, so the zeroed last byte still ends the path.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

int fd(Handle h) { return static_cast<int>(h); }

}  // namespace

base::Result<Handle> Open() {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::SystemError("socket", LastError()));
  return Handle{s};
}

void Close(Handle h) { ::close(fd(h)); }
void Shutdown(Handle h) { ::shutdown(fd(h), SHUT_RDWR); }
void ShutdownWrite(Handle h) { ::shutdown(fd(h), SHUT_WR); }
// On Linux a shutdown wakes a blocked accept, so Listener can keep its descriptor until the
// destructor.
bool AcceptWakesOnlyOnClose() { return false; }

long Recv(Handle h, std::span<char> buffer) { return ::recv(fd(h), buffer.data(), buffer.size(), 0); }
// Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends the
// process by default; with it the call fails with EPIPE.
long Send(Handle h, std::string_view data) { return ::send(fd(h), data.data(), data.size(), MSG_NOSIGNAL); }

bool Connect(Handle h, const std::string& path) {
  auto address = addressOf(path);
  return ::connect(fd(h), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Bind(Handle h, const std::string& path) {
  auto address = addressOf(path);
  return ::bind(fd(h), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(Handle h, int backlog) { return ::listen(fd(h), backlog) == 0; }

Handle Accept(Handle h) {
  // An accepted socket does not inherit close-on-exec from the listening one, so the flag is given
  // again.
  int s = ::accept4(fd(h), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kInvalid : Handle{s};
}

uint32_t LastError() { return base::SocketErrno(errno); }

void Unlink(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace net::unixsys
