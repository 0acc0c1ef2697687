// The native stand-in's system version (the kernel's release), host name and time zone.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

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

std::optional<std::pair<int64_t, std::string>> timeZone() {
  tzset();
  // The C library's timezone is seconds west of UTC, as Windows' bias is minutes.
  return std::make_pair(static_cast<int64_t>(::timezone / 60), std::string(tzname[0] != nullptr ? tzname[0] : ""));
}

}  // namespace doctor::collect
