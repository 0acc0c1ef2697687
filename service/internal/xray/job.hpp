// The one kill-on-close job of the service process, which holds every proxy core and every core command it starts.
#pragma once

#include "base/error.hpp"
#include "os/proc/proc.hpp"

namespace xray {

// Made on first use and never closed: when the service process ends for any reason, the system closes it and ends
// every core in it. A failure is remembered and returned to every later caller, without a retry.
base::Result<proc::Job*> ServiceJob();

}  // namespace xray
