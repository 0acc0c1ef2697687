// The native target has no service control manager: the service commands fail as unsupported there.
#include "service/cmd/kvelo-svc/scm.hpp"

namespace svc {
namespace {

class NoEventLog final : public EventLog {
 public:
  void Error(uint32_t, std::string_view) override {}
};

}  // namespace

base::Result<std::unique_ptr<Scm>> ConnectScm() {
  return base::Fail("диспетчер служб есть только в Windows", base::errc::kUnsupported);
}

std::unique_ptr<EventLog> OpenEvents(std::string_view) { return std::make_unique<NoEventLog>(); }

base::Result<bool> IsService() { return false; }

// The body is taken by value, as the Windows dispatcher keeps it.
base::Status RunDispatcher(std::string_view, ServiceBody) {  // NOLINT(performance-unnecessary-value-param)
  return base::Fail("диспетчер служб есть только в Windows", base::errc::kUnsupported);
}

}  // namespace svc
