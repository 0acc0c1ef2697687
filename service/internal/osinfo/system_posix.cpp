// The native stand-in's system facts: the host name and the kernel's version in Windows' three-number form.
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "base/text/number.hpp"
#include "base/text/strings.hpp"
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
  // "6.1.0-18-amd64": the leading digits of the first three parts.
  std::string out;
  auto parts = text::Split(u.release, ".");
  for (size_t i = 0; i < 3; ++i) {
    std::string_view part = i < parts.size() ? parts[i] : "0";
    part = part.substr(0, part.find_first_not_of("0123456789"));
    auto n = text::ParseUint<uint32_t>(part);
    if (!n && i < 2) return {};
    out += (i ? "." : "") + std::to_string(n ? *n : 0);
  }
  return out;
}

}  // namespace osinfo::sys
