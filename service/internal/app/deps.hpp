// The record through which the service program's entry hands the core its outside capabilities.
//
// Capabilities travel as function values and interfaces, so that every part of the core runs against substitutes.
// Each subsystem adds its own capabilities here as it joins the core; what the core does where an optional one is
// absent is said beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "core/portal/portal.hpp"
#include "core/reach/reach.hpp"
#include "core/state/journal.hpp"
#include "net/address.hpp"
#include "service/internal/app/limits.hpp"
#include "service/internal/app/timing.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace app {

// One running proxy-core process.
class XrayProc {
 public:
  virtual ~XrayProc() = default;
  // Fires when the process has ended.
  virtual const base::Signal& Done() const = 0;
  // Why it ended; none while it runs or after a clean exit.
  virtual std::optional<base::Error> ExitErr() const = 0;
  virtual base::Status Stop() = 0;
  // The last lines of its output.
  virtual std::vector<std::string> Tail(size_t count) const = 0;
};

// Starts proxy-core processes on a configuration file.
class XrayRunner {
 public:
  virtual ~XrayRunner() = default;
  virtual base::Result<std::shared_ptr<XrayProc>> Start(const std::string& configPath) = 0;
};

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

  // Starts proxy-core processes; without it no core runs.
  std::shared_ptr<XrayRunner> Runner;
  // The change journal of started proxy-core processes; without it nothing is recorded or rolled back.
  std::optional<state::Journal> Journal;
  // Finds a network adapter by name: its identifier and whether it was found.
  std::function<std::pair<uint64_t, bool>(const std::string& name)> TunLUID;
  // Ends leftover proxy-core processes by program path and says how many; without it their rollback does nothing.
  std::function<base::Result<size_t>(const std::string& corePath)> KillStale;
  // A free TCP port on 127.0.0.1, and whether one is taken; New puts FreeLocalPort and LocalPortBusy when absent.
  std::function<base::Result<uint16_t>()> FreePort;
  std::function<bool(uint16_t)> PortBusy;

  // The kill switch's filter engine; New puts a killswitch::Noop when absent.
  std::shared_ptr<killswitch::Engine> KS;

  // The system hooks of a TUN core start: whether the system's DNS goes through the tunnel, whether the system's
  // IPv6 is off. Unset on Windows, where both answers are false.
  std::function<bool()> SystemDNS;
  std::function<bool()> IPv6Off;
  // Looks a server name up for the host table handed to the core; without it the core asks the system itself.
  std::function<base::Result<std::vector<net::IpAddress>>(const base::Context&, std::string_view name)> Resolve;
  // The reachability check and the captive-portal test, past the tunnel: bound to the physical adapter when `bind`,
  // with the plain dialer otherwise. Without them neither check runs.
  std::function<reach::Result(const base::Context&, std::span<const reach::Server> servers, bool bind,
                              base::Duration timeout)>
      Reach;
  std::function<portal::Result(const base::Context&, bool bind, base::Duration timeout)> Portal;

  // The last lines of the service log, oldest first (the log ring); without it logs.tail answers an empty list.
  std::function<std::vector<std::string>(long)> LogTail;

  ::app::Timing Timing;
  // The clock; the system clock when not set.
  base::Clock* Now = nullptr;
};

}  // namespace app
