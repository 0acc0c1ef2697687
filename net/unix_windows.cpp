// Unix-domain socket calls on Windows (AF_UNIX in Winsock since Windows 10 1803; Wine refuses the family).
// Winsock first: the order of these headers matters.
#include <winsock2.h>

#include <windows.h>

#include <afunix.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "net/unix_sys.hpp"

namespace net::unixsys {
namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

base::Result<Handle> Open() {
  // Winsock must be started before the first socket call. The static runs WSAStartup once, on the
  // first Open, even when several threads arrive together. Its result can be dropped because after
  // a failed start the socket call below fails as well.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return base::Fail(base::SystemError("socket", LastError()));
  return static_cast<Handle>(s);
}

void Close(Handle h) { ::closesocket(sock(h)); }
void Shutdown(Handle h) { ::shutdown(sock(h), SD_BOTH); }
void ShutdownWrite(Handle h) { ::shutdown(sock(h), SD_SEND); }
// Makes Listener::Close give up its handle at once; the destructor then finds kInvalid and closes
// nothing.
bool AcceptWakesOnlyOnClose() { return true; }

long Recv(Handle h, std::span<char> buffer) {
  // Winsock takes the length as an int, so a larger buffer is capped at INT_MAX; a bare cast could
  // turn the length negative.
  int n = ::recv(sock(h), buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long Send(Handle h, std::string_view data) {
  // Capped like Recv, so the caller has to send the rest: of 3000000000 bytes at most 2147483647
  // go in one call, and UnixStream::Write loops for the others.
  int n = ::send(sock(h), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool Connect(Handle h, const std::string& path) {
  auto address = addressOf(path);
  return ::connect(sock(h), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Bind(Handle h, const std::string& path) {
  auto address = addressOf(path);
  return ::bind(sock(h), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(Handle h, int backlog) { return ::listen(sock(h), backlog) == 0; }

Handle Accept(Handle h) {
  SOCKET s = ::accept(sock(h), nullptr, nullptr);
  return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

uint32_t LastError() { return static_cast<uint32_t>(WSAGetLastError()); }

// Windows deletes a socket's file like an ordinary one, here by its wide-character path.
void Unlink(const std::string& path) { ::DeleteFileW(base::Wide(path).c_str()); }

}  // namespace net::unixsys
