// Natively the guard is a lock on a file in the temporary folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "desktop/src/lib/instance.hpp"
#include "os/files/files.hpp"

namespace desktop {

bool InstanceRunning(const std::string& name) {
  int fd = ::open(files::Join(files::TempDir(), name + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace desktop
