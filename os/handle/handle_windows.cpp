// Closing Windows handles.
#include <windows.h>

#include "os/handle/handle.hpp"

namespace handle {

void Handle::Reset(void* h) {
  if (valid()) CloseHandle(h_);
  h_ = h;
}

void LocalFreer::operator()(void* p) const { LocalFree(p); }

// Descriptors exist on Windows only through the C runtime, which this program does not hand out.
void Fd::Reset(int fd) { fd_ = fd; }

}  // namespace handle
