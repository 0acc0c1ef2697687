// Opens of other processes as recorded: the privilege enabled and released around each open, and the ids whose open
// is refused as Windows refuses an administrator a process of the local system account.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/syserr.hpp"
#include "os/proc/proc.hpp"

namespace proc::testing {

class RecordedOpens {
 public:
  std::vector<std::string> calls;
  std::set<uint32_t> refused;  // answered with access denied (5); the others are opened for real

  OpenCalls Calls() {
    return OpenCalls{
        .enable = [this](std::string_view privilege) -> std::shared_ptr<void> {
          calls.push_back("enable " + std::string(privilege));
          return std::shared_ptr<void>(
              nullptr, [this, name = std::string(privilege)](void*) { calls.push_back("release " + name); });
        },
        .open = [this](uint32_t pid) -> Result<Opened> {
          calls.push_back("open " + std::to_string(pid));
          if (refused.contains(pid)) return base::Fail(base::SystemError("OpenProcess", 5));
          return Opened::Open(pid);
        },
    };
  }
};

}  // namespace proc::testing
