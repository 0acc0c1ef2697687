// Ending cores that an earlier run of the service left behind: only the exact core file of this installation.
#include <fmt/format.h>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"
#include "service/internal/xray/runner.hpp"

namespace xray {

namespace {
constexpr auto kStaleWait = std::chrono::seconds(5);
}  // namespace

base::Status EndStale(const proc::Opened& core) {
  // The wait follows a refused terminate too: Windows refuses to end a process that is already ending, and what
  // follows must not meet it still holding the adapter, its ports or its files. A refused one that ends within the
  // wait has ended all the same; one whose terminate went through counts whatever the wait gives.
  auto killed = core.Terminate(1);
  auto gone = core.Wait(base::Context::Background().WithTimeout(kStaleWait));
  if (!killed && !gone) return base::Fail(killed.error());
  return base::Ok();
}

std::pair<size_t, base::Status> KillStale(const std::string& exePath, const proc::OpenCalls& opens) {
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
    // The one handle both ends it and waits for its end, so the wait is for that process and not for another that
    // took its id. A core of the service runs as the local system account, which lets administrators only query
    // it: ending it takes the debug privilege, switched off in an elevated token. A process that ended meanwhile, or
    // is another program's, is passed over; one of ours that still cannot be opened is reported.
    auto opened = proc::OpenToEnd(entry.pid, opens);
    auto image = proc::ImagePath(entry.pid);
    if (!image || !text::EqualFold(*image, *absolute)) continue;
    if (!opened) {
      failures.push_back(fmt::format("процесс {} не открыть: {}", entry.pid, opened.error().Message()));
      continue;
    }
    if (auto end = EndStale(*opened); !end) {
      failures.push_back(end.error().Message());
      continue;
    }
    ++ended;
  }
  if (failures.empty()) return {ended, base::Ok()};
  return {ended, base::Fail(text::Join(failures, "; "))};
}

}  // namespace xray
