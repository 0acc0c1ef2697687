// The native stand-in's system facts: the host name and the kernel's version in Windows' three-number form.
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "service/internal/osinfo/osinfo.hpp"

namespace osinfo::sys {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string Version() {
  utsname u{};
  if (uname(&u) != 0) return {};
  unsigned major = 0, minor = 0, build = 0;
  if (std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build) < 2) return {};
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

}  // namespace osinfo::sys
