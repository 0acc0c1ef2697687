// The Windows service: install, uninstall, start and stop from the command line, and the service's entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "os/proc/proc.hpp"
#include "service/cmd/kvelo-svc/scm.hpp"
#include "service/cmd/kvelo-svc/wiring.hpp"

namespace svc {

inline constexpr std::string_view kServiceName = "OrvantaVPN";

base::Status install(const std::vector<std::string>& args);
base::Status uninstall(const std::vector<std::string>& args);
// Each says on standard output what it did ("служба запущена", "служба уже остановлена", ...) or fails with why.
base::Status startService(const std::vector<std::string>& args);
base::Status stopService(const std::vector<std::string>& args);
// A command's switches and what each is for, on standard output: its --help.
void printSwitches(std::string_view command);
// The command run: only the service manager starts it.
base::Status runService();

// Uninstall's part in the data folder: the journal rolled back when the folder is ours, then the folder and the
// earlier ones set aside beside it (with -purge), or its update folder, removed by handle. Only folders that the
// service or an administrator owns are removed; a link in the data folder's place is removed as itself, one in a
// set-aside folder's place is left. Each folder left or not removable is told in a line; the failure names how many
// of ours could not be removed.
using Tell = std::function<void(std::string_view)>;
base::Status cleanData(const std::string& root, const std::string& corePath, bool purge, const Tell& tell);

// The control handler: starts the instance, reports the states, turns requests into the core's stop and hooks.
ExitCode Execute(const WireOptions& options, const base::Queue<ChangeRequest>& requests, const ReportState& report);

// The service's command line: the path quoted when it must be (or always), then " run".
std::string serviceCommandLine(const std::string& program, bool alwaysQuote);

// Sends the stop and waits; a service that does not stop in time has its process ended. Its process is opened through
// the calls, with the debug privilege; one that cannot be opened is named in the failure.
base::Status stopAndWait(ScmService& service, base::Duration timeout,
                         const proc::OpenCalls& opens = proc::SystemOpenCalls());
base::Status waitState(ScmService& service, uint32_t state, base::Duration timeout);

}  // namespace svc
