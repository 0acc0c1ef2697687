// The Windows service control manager as this program uses it: registration, control and the service's own entry.
//
// Only the calls live behind this interface (scm_windows.cpp); what install, uninstall, start, stop and the control
// handler decide is portable (winsvc.cpp). Natively there is no service manager: connecting fails as unsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync.hpp"

namespace svc {

// Service states and controls, with Windows' values.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 0xD;
// Accepted while running: stop, shutdown and power events.
inline constexpr uint32_t kAcceptRunning = 0x1 | 0x4 | 0x40;

inline constexpr uint32_t kPowerSuspend = 4;             // PBT_APMSUSPEND
inline constexpr uint32_t kPowerResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC

// The system codes the commands tell apart.
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrAlreadyRunning = 1056;
inline constexpr uint32_t kErrDoesNotExist = 1060;
inline constexpr uint32_t kErrNotActive = 1062;

// What install writes; the fixed parts (own process, automatic start, normal error control, the local system
// account, unrestricted SID type, no delayed start) are the implementation's.
struct ServiceConfig {
  std::string displayName;
  std::string description;
  std::string commandLine;
};

struct ServiceState {
  uint32_t state = 0;
  uint32_t pid = 0;  // 0 when none
};

class ScmService {
 public:
  virtual ~ScmService() = default;
  virtual base::Result<ServiceState> Query() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status SendStop() = 0;
  // Rewrites the registration: command line, type, start, error control, display name, description, SID type and
  // delayed start from the config; the account, dependencies and load-order group stay as they are.
  virtual base::Status Update(const ServiceConfig& config) = 0;
  // Restart after 1 s, 5 s and 30 s, counted afresh after a day; failure actions also on non-crash failures.
  virtual base::Status SetRecovery() = 0;
  virtual base::Status Delete() = 0;
};

class Scm {
 public:
  virtual ~Scm() = default;
  // kNotFound (1060) when no such service is installed.
  virtual base::Result<std::unique_ptr<ScmService>> Open(std::string_view name) = 0;
  virtual base::Result<std::unique_ptr<ScmService>> Create(std::string_view name, const ServiceConfig& config) = 0;
  // The Application log's event source; failures are the caller's to ignore.
  virtual base::Status AddEventSource(std::string_view name) = 0;
  virtual base::Status RemoveEventSource(std::string_view name) = 0;
};

// Connects to this machine's service control manager.
base::Result<std::unique_ptr<Scm>> ConnectScm();

// Writes events to the Application log under a source; without the source, writes nothing.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Error(uint32_t eventId, std::string_view text) = 0;
};
std::unique_ptr<EventLog> OpenEvents(std::string_view source);

// A request the service manager sends to a running service.
struct ChangeRequest {
  uint32_t control = 0;
  uint32_t eventType = 0;  // of a power event
};

// Tells the service manager the service's state.
using ReportState = std::function<void(uint32_t state, uint32_t accepts, uint32_t waitHint)>;

// The service's body: runs while the service runs and returns its exit code, service-specific when the flag is set.
struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
};
using ServiceBody = std::function<ExitCode(const base::Queue<ChangeRequest>& requests, const ReportState& report)>;

// Whether this process was started by the service manager.
base::Result<bool> IsService();
// Runs the service dispatcher for the service until it has stopped.
base::Status RunDispatcher(std::string_view name, ServiceBody body);

}  // namespace svc
