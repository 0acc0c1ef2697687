// The single-instance guard: one running copy per Windows session, holding a named mutex.
#pragma once

#include <string>

namespace desktop {

// Whether a copy holds the mutex (opened with the synchronise right only).
bool InstanceRunning(const std::string& name);

}  // namespace desktop
