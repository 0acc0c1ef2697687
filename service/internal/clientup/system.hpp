// The updater's and the runner's only door to Windows: the runner lock, the guard task, service control and the
// version check over the control channel, the silent installer, the runner's start, the firewall hold, the window
// relaunch, the uninstall key, idle time, free space and two folder and process checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "service/internal/clientup/records.hpp"

namespace killswitch {
class Engine;
}

namespace clientup {

// The service's name under the service control manager, and the guard task's name.
inline constexpr std::string_view kServiceName = "OrvantaVPN";
inline constexpr std::string_view kGuardTask = "OrvantaVPN-UpdateGuard";
inline constexpr std::string_view kDesktopProgram = "OrvantaVPN.exe";
inline constexpr std::string_view kServiceProgram = "kvelo-svc.exe";
inline constexpr std::string_view kCoreProgram = "xray.exe";

// Another process holds the control channel's pipe name: the service may well run, but cannot be asked.
inline constexpr base::ErrorKind kPipeTaken{"pipe taken"};
inline constexpr std::string_view kPipeTakenText = "канал управления занят другим процессом";

// The firewall hold of one installation.
struct Hold {
  std::function<void()> release;   // lifts the hold
  std::string dropped;             // the permits left out, by program: the system could not identify their files
  std::optional<base::Error> why;  // the engine's refusal of the whole hold, when permits were left out
};

struct ServiceAnswer {
  std::string version;      // what the service's hello names
  bool killSwitch = false;  // the service's own filters are active
};

class System {
 public:
  virtual ~System() = default;

  // Takes the update folder's runner lock for the life of this process; false when another runner holds it.
  virtual base::Result<bool> AcquireRunner() = 0;
  // A one-shot task that starts the service after the delay, should the runner stall with it stopped.
  virtual base::Status ArmGuard(base::Duration delay) = 0;
  virtual void DisarmGuard() = 0;
  // The uninstall key's DisplayVersion, when there is one.
  virtual std::pair<std::string, bool> DisplayVersion() = 0;
  // Bytes available to us on the path's volume, when the system can tell.
  virtual std::pair<uint64_t, bool> FreeSpace(const std::string& path) = 0;
  // Blocks all traffic but the install folder's core and service (HoldWith); the error when nothing holds.
  virtual base::Result<Hold> HoldFirewall(const std::string& installDir) = 0;
  // The shortest time since the last input over the active user sessions, when known.
  virtual std::pair<base::Duration, bool> Idle() = 0;
  // The install folder lies directly in Program Files.
  virtual bool InstallDirOK(const std::string& installDir) = 0;
  virtual base::Status LaunchWindow(const std::string& program, const Window& window) = 0;
  // The process is the install folder's desktop program.
  virtual bool OwnWindow(uint32_t pid, const std::string& installDir) = 0;
  // The running service's version and kill-switch state; kPipeTaken when another process holds the pipe name.
  virtual base::Result<ServiceAnswer> QueryService(const base::Context& ctx) = 0;
  virtual base::Status RegisterService(const std::string& program) = 0;
  // Runs the installer silently into the folder; its exit code (-1 when ended at the context's end).
  virtual std::pair<int, base::Status> RunInstaller(const base::Context& ctx, const std::string& installer,
                                                    const std::string& installDir, const std::string& workDir) = 0;
  virtual bool RunnerAlive() = 0;
  virtual void SetDisplayVersion(const std::string& version) = 0;
  // Starts the runner's copy on the job; the function waits for its exit code.
  virtual base::Result<std::function<int()>> Spawn(const std::string& program, const std::string& jobFile,
                                                   const std::string& tmpDir) = 0;
  virtual base::Status StartService(base::Duration limit) = 0;
  virtual base::Status StopService(base::Duration limit) = 0;
};

// What ending a service process that did not stop asks of the system; a test gives its own.
struct StuckCalls {
  std::function<base::Status()> terminate;       // TerminateProcess with the exit code 1
  std::function<bool(base::Duration)> waitGone;  // whether the process has ended within the time
};
// Ends the service's process that did not stop in time and waits up to 10 s for it to go. Windows refuses to end a
// process that is already ending: it is waited for all the same, and only one that neither could be ended nor went is
// a failure.
base::Status EndStuckService(const StuckCalls& calls);

// Blocks all traffic but the install folder's core and service through the engine. A program that the system cannot
// identify (its file missing, or taken by an antivirus) costs only its own permit, as in the service's own policy:
// the core's, the service's, then both are left out in turn, and each such hold blocks all that the whole one does.
base::Result<Hold> HoldWith(const std::shared_ptr<killswitch::Engine>& engine, const std::string& installDir);

// The adapter of this platform over the update folder.
std::shared_ptr<System> NewSystem(const std::string& dir);

// Restricts the program's library search to the system folder; the runner's first step.
void harden();

}  // namespace clientup
