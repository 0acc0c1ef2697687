// The native stand-in's system version (the kernel's release) and host name.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "doctor/collect/collect.hpp"

namespace doctor::collect {

std::string osVersion() {
  utsname u{};
  if (uname(&u) != 0) return {};
  int major = 0, minor = 0, build = 0;
  if (std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build) < 1) return {};
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::optional<std::string> hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace doctor::collect
