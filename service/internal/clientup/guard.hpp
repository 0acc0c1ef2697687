// The guard task's definition and the version question to the running service: the portable halves of two
// adapter operations.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup {

// A local time without a zone, to the second.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The moment plus whole seconds, by the calendar.
LocalTime addSeconds(const LocalTime& t, int64_t seconds);

// The Task Scheduler document that starts the service once at `start` (ending two hours later): its bytes, the mark
// FF FE and UTF-16 little-endian code units.
std::string guardTaskXML(const LocalTime& start, const std::string& scPath);

// hello, then status, over a control-channel connection: the service's version and whether its kill switch is
// active. A failed status after a good hello still gives the version.
base::Result<ServiceAnswer> askService(const base::Context& ctx, base::Stream& conn);

}  // namespace clientup
