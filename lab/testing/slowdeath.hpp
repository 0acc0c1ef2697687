// A process whose end lags behind its killing, as a program on Windows that takes seconds to let go of what it holds
// after TerminateProcess: whoever waits for its end sees it only once the lag is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace labtest {

class SlowDeath {
 public:
  // Holds the end of the running process `pid` back by `lag` after it is killed. Natively only (a tracer keeps one
  // of its threads unreaped meanwhile): elsewhere kUnsupported.
  static base::Result<std::unique_ptr<SlowDeath>> Hold(uint32_t pid, std::chrono::milliseconds lag);
  // Kills the process when it still runs, and lets its end through at once.
  virtual ~SlowDeath() = default;

 protected:
  SlowDeath() = default;
};

}  // namespace labtest
