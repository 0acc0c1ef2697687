// The connection-drops check of the service's event journal, which the reduced diagnostics flavour adds to each
// finished report; the journal's own code defines it.
#pragma once

#include "core/ipc/report.hpp"

namespace app {

class Service;

// Adds the drops check for the caller's time zone (its offset from UTC in minutes).
void AddEventsCheck(Service& core, ipc::Report& report, int offsetMinutes);

}  // namespace app
