// Closing file descriptors; the native target has no kernel handles of the Windows kind.
#include <unistd.h>

#include "os/handle/handle.hpp"

namespace handle {

void Handle::Reset(void* h) { h_ = h; }

void LocalFreer::operator()(void*) const {}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace handle
