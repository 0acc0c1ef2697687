// Closing Windows handles.
#include <windows.h>

#include "os/handle/handle.hpp"

namespace handle {

void Handle::Reset(void* h) {
  if (valid()) CloseHandle(h_);
  h_ = h;
}

// Descriptors exist on Windows only through the C runtime, which this program does not hand out.
void Fd::Reset(int fd) { fd_ = fd; }

}  // namespace handle
