// Console signals of a foreground run: interrupt (Ctrl+C, Ctrl+Break), terminate and hang-up.
#pragma once

#include "base/sync.hpp"

namespace svc {

// Starts listening; the returned signal fires at the first of them. Call once, before other threads start.
base::Signal WatchConsoleSignals();

}  // namespace svc
