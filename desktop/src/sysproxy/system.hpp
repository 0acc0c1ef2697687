// The user's proxy values as the system keeps them, and the logon value that puts them back after an unclean end.
//
// Windows: WinINet's per-connection options of the default connection, mirrored into the registry's Internet
// Settings, and the RunOnce value. Natively: the same registry values, in the registry's stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace sysproxy {

using base::Result;
using base::Status;

// Connection flags.
inline constexpr uint32_t kDirect = 1;
inline constexpr uint32_t kUseProxy = 2;

// One complete set of the user's proxy values.
struct Snapshot {
  uint32_t flags = 0;
  std::string server;
  std::string bypass;
  std::string autoconfig;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static constexpr auto kJson =
      json::Record(json::Member("flags", &Snapshot::flags), json::Member("server", &Snapshot::server),
                   json::Member("bypass", &Snapshot::bypass), json::Member("autoconfig", &Snapshot::autoconfig));
};

// What the proxy machine needs of the system; tests give their own.
class System {
 public:
  virtual ~System() = default;
  // The default (LAN) connection's values, which the registry mirrors.
  virtual Result<Snapshot> ReadValues() = 0;
  virtual Status WriteValues(const Snapshot& values) = 0;
  // Windows keeps proxy values for each dial-up, PPPoE and VPN entry of its own, and while such an entry is
  // connected its programs follow that entry's values, not the default ones: the names of the connected entries, and
  // an entry's values by its name.
  virtual Result<std::vector<std::string>> ActiveConnections() = 0;
  virtual Result<Snapshot> ReadConnection(const std::string& name) = 0;
  virtual Status WriteConnection(const std::string& name, const Snapshot& values) = 0;
  // The logon value that starts the program once with --restore-proxy.
  virtual Status SetRestoreAtLogon() = 0;
  // Removes it; a missing value is no error.
  virtual Status ClearRestoreAtLogon() = 0;
};

// The system's own.
System& UserSystem();

// The RunOnce value's name and its data for a program path.
inline constexpr std::string_view kRunOnceKey = R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)";
inline constexpr std::string_view kRunOnceValue = "Orvanta VPN proxy";
std::string RestoreCommand(std::string_view programPath);

}  // namespace sysproxy
