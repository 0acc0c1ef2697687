// The hook through which a platform that runs the diagnosis inside the service's own process hands the long test's
// tunnel sections its own proxy core (the per-server check has its own, in the run options). None exists on Windows,
// where the doctor runs as a child and starts its own core.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/collect/options.hpp"

namespace doctor::update {

// Opens the platform's core on a configuration whose inbounds were emptied, with the tag of the inbound that was
// removed, for the long test's tunnel sections. A result with neither a dialer nor an error counts as a failure.
using LongCoreFunc = std::function<base::Result<collect::CoreDialerPtr>(const base::Context&, std::string_view config,
                                                                        std::string_view tag)>;

}  // namespace doctor::update
