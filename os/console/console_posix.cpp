// Natively every stream takes the UTF-8 bytes, a terminal included.
#include <unistd.h>

#include <cerrno>

#include "os/console/console.hpp"

namespace console {

void Write(Stream stream, std::string_view text) {
  int fd = stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace console
