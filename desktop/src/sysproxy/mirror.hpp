// The registry's copy of the proxy values under Internet Settings, which programs that do not ask WinINet read.
#pragma once

#include "desktop/src/sysproxy/system.hpp"

namespace sysproxy {

inline constexpr std::string_view kInternetSettings = R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Writes the mirror; a failure is reported on the standard error stream and fails nothing.
void MirrorToRegistry(const Snapshot& values);
// The RunOnce value, on both targets the same registry calls.
Status SetRunOnce();
Status ClearRunOnce();

}  // namespace sysproxy
