// Ending a service process that did not stop in time, as the updater does before it installs.
#include "service/internal/clientup/system.hpp"

namespace clientup {

namespace {
constexpr auto kStuckWait = std::chrono::seconds(10);
}  // namespace

base::Status EndStuckService(const StuckCalls& calls) {
  auto refused = calls.terminate();
  if (calls.waitGone(kStuckWait) || refused) return base::Ok();
  return refused;
}

}  // namespace clientup
