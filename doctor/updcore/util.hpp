// Small utilities of the updaters' loops: a context-aware sleep, a random delay in a range, and a test of the Windows
// hosts file for a host name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace doctor::updcore {

// True when the whole duration passed, false when the context ended first. A duration of 0 or less answers at once
// whether the context still runs.
bool SleepCtx(const base::Context& ctx, base::Duration d);

// A uniformly random duration in [lower, upper), from the general (not cryptographic) random source; the lower bound
// when the range is empty.
base::Duration Jitter(base::Duration lower, base::Duration upper);

// A uniformly random integer in [0, n] inclusive (n >= 0).
int64_t randomUpTo(int64_t n);

// The system folder's drivers\etc\hosts.
std::string HostsFilePath();
// Whether the hosts file maps the name (any name field of a line, without regard to case). An unreadable file, or a
// line longer than 1 MiB, answers false.
bool HostsHas(const std::string& path, std::string_view host);

// The folder Windows reports as its system directory, or C:\Windows\System32 when asking fails.
std::string SystemDir();
// The system's own answer, empty when asking fails (natively always empty).
std::string systemDirFromOS();

}  // namespace doctor::updcore
