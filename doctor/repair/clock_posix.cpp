// The native stand-in never sets the machine's clock: it refuses as Windows does a caller without the right.
#include "base/syserr.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {

base::Status setSystemClock(std::chrono::system_clock::time_point) {
  return base::Fail(base::SystemError("SetSystemTime", base::win::kAccessDenied));
}

}  // namespace doctor::repair
