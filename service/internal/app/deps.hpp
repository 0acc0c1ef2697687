// The record through which the service program's entry hands the core its outside capabilities.
//
// Capabilities travel as function values and interfaces, so that every part of the core runs against substitutes.
// Each subsystem adds its own capabilities here as it joins the core; what the core does where an optional one is
// absent is said beside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/internal/app/limits.hpp"
#include "service/internal/app/timing.hpp"

namespace app {

struct Deps {
  std::string Version;     // of the service program
  std::string OS;          // the operating-system word: "windows"
  std::string DeviceName;  // shown to the backend
  std::string DataDir;     // the data directory's root; required
  std::string XrayPath;    // the proxy core, absolute
  std::string ServicePath;
  bool TUNSupported = false;
  ::app::Limits Limits;

  // Data protection of secrets at rest; both required.
  std::function<base::Result<std::string>(std::string_view)> Protect;
  std::function<base::Result<std::string>(std::string_view)> Unprotect;

  // The last lines of the service log, oldest first (the log ring); without it logs.tail answers an empty list.
  std::function<std::vector<std::string>(long)> LogTail;

  ::app::Timing Timing;
  // The clock; the system clock when not set.
  base::Clock* Now = nullptr;
};

}  // namespace app
