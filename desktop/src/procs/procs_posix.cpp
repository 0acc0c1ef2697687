// Natively the user's processes come from the process table, all as one session; they have no windows and no icons.
#include <unistd.h>

#include "desktop/src/procs/procs.hpp"
#include "os/proc/proc.hpp"

namespace procs {

base::Result<std::vector<Process>> UserProcesses() {
  auto list = proc::List();
  if (!list) return base::Fail(list.error());
  std::vector<Process> out;
  uint32_t self = static_cast<uint32_t>(::getpid());
  for (const auto& p : *list) {
    if (p.pid == self) continue;
    auto path = proc::ImagePath(p.pid);
    out.push_back({p.name, path ? std::optional<std::string>(*path) : std::nullopt, false});
  }
  return out;
}

std::optional<std::string> IconDataUrl(const std::string&) { return std::nullopt; }

}  // namespace procs
