// The twelve repairs: each collects afresh what it needs, takes its targets from the functions the findings use,
// writes its journal entry before it changes anything, and reports what happened truthfully; and their undo.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/programs.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/repair/journal.hpp"

namespace doctor::repair {

// What the repairs reach the machine through. The defaults are the system's; tests put stand-ins in their place.
struct Env {
  std::string backupDir;
  // A system tool started by its full path (runCmd).
  std::function<collect::CmdResult(const base::Context&, std::chrono::milliseconds, const std::string& program,
                                   const std::vector<std::string>& args)>
      run;
  // Collects the named sections into a fresh snapshot.
  std::function<void(const base::Context&, collect::Snapshot&, const std::vector<std::string_view>& sections)> collect;
  std::function<std::string()> hostsPath;
  std::function<std::chrono::system_clock::time_point()> now;
  // Tells the running programs that the settings of an area changed ("Environment").
  std::function<base::Status(std::string_view area)> announce;
  // A service's state and start type, the raw one included (serviceState).
  std::function<collect::ServiceState(std::string_view name)> serviceState;
  // How far the clock is ahead of the clock sources, when they agree (clockSamples and agreedSkew, unbound).
  std::function<std::pair<int64_t, bool>(const base::Context&)> clockSkew;
  // Sets the system clock.
  std::function<base::Status(std::chrono::system_clock::time_point)> setClock;
  // The computer is a member of a domain, whose controllers give the time service its time.
  std::function<bool()> inDomain;
  // The pause between looks at what Windows finishes in its own time: a service still starting, a time service that
  // has no time data yet.
  base::Duration settle = std::chrono::seconds(1);

  static Env System(std::string backupDir);
};

// Carries out the actions in order. Without a report only the actions that run by request alone (the Winsock and
// TCP/IP resets and the clock) are done; every other action needs a report that offers it. One result per action.
std::vector<ipc::FixResult> Fix(const base::Context& ctx, const Env& env, const ipc::Report* report,
                                const std::vector<std::string>& actions);

// The action's title as the report's finding offered it (a static adapter's DNS repair removes a server rather than
// going back to automatic DNS); the table's title without a report or an offer.
std::string OfferedTitle(const ipc::Report* report, std::string_view action);

// Restores what the repair of the fix id changed, then forgets the entry. A tampered entry changes nothing.
base::Status Undo(const base::Context& ctx, const Env& env, std::string_view fixId);

}  // namespace doctor::repair
