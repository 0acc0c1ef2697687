// Natively there is no console to read back.
#include "lab/testing/console.hpp"

namespace labtest {

base::Result<ConsoleRun> RunOnConsole(const std::string&, const std::vector<std::string>&) {
  return base::Fail("no console here", base::errc::kUnsupported);
}

}  // namespace labtest
