// The native stand-in's system version (the kernel's release), host name and time zone.
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "doctor/collect/collect.hpp"

namespace doctor::collect {

// The release's leading numbers ("6.1.0-18-amd64" is 6.1.0, "6.8" is 6.8.0); none at all is no version.
std::string osVersion() {
  utsname u{};
  if (uname(&u) != 0) return {};
  std::string_view rest = u.release;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    if (ec != std::errc()) {
      if (i == 0) return {};
      break;
    }
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    if (!rest.starts_with('.')) break;
    rest.remove_prefix(1);
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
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
