// Ending cores that an earlier run of the service left behind: only the exact core file of this installation.
#include <fmt/format.h>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"
#include "service/internal/xray/runner.hpp"

namespace xray {

std::pair<size_t, base::Status> KillStale(const std::string& exePath) {
  auto absolute = files::Absolute(exePath);
  if (!absolute) return {0, base::Fail(absolute.error())};
  auto all = proc::List();
  if (!all) return {0, base::Wrap("список процессов", all.error())};

  const std::string name = files::BaseName(*absolute);
  const uint32_t self = security::CurrentProcessId();
  size_t ended = 0;
  std::vector<std::string> failures;
  for (const auto& entry : *all) {
    if (entry.pid == self || !text::EqualFold(entry.name, name)) continue;
    // A process that cannot be opened or that ended meanwhile is passed over. The one handle both ends it and
    // waits for its end, so the wait is for that process and not for another that took its id.
    auto opened = proc::Opened::Open(entry.pid);
    if (!opened) continue;
    auto image = proc::ImagePath(entry.pid);
    if (!image || !text::EqualFold(*image, *absolute)) continue;
    if (auto killed = opened->Terminate(1); !killed) {
      failures.push_back(killed.error().Message());
      continue;
    }
    // Whatever the wait gives: what follows must not meet it still holding the adapter, its ports or its files.
    static_cast<void>(opened->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(5))));
    ++ended;
  }
  if (failures.empty()) return {ended, base::Ok()};
  return {ended, base::Fail(text::Join(failures, "; "))};
}

}  // namespace xray
