// A Windows process under Wine ends the moment it is terminated: nothing can hold its end back.
#include "lab/testing/slowdeath.hpp"

namespace labtest {

base::Result<std::unique_ptr<SlowDeath>> SlowDeath::Hold(uint32_t, std::chrono::milliseconds) {
  return base::Fail("под Wine процесс кончается сразу", base::errc::kUnsupported);
}

}  // namespace labtest
