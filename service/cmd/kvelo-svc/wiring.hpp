// The start-up wiring: builds every part of the service in a fixed order and hands the core its capabilities.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/crash/crash.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace svc {

struct WireOptions {
  std::string dataDir;
  std::string pipeName;  // empty: the service's pipe
  std::string xrayPath;  // empty: xray.exe beside the service program
  std::string apiBase;   // empty: KVELO_API_BASE, else the built-in one
  bool verbose = false;  // debug-level log
  bool copyLog = false;  // every log line to standard error too
  bool asService = false;
};

// A running service: its control channel serves until the instance is stopped or the server gives up.
class Instance {
 public:
  virtual ~Instance() = default;
  // The control channel's end, with the server's error.
  virtual const base::Queue<base::Error>& Done() const = 0;
  // The ordered stop; Close removes the session mark, CloseFailed keeps it.
  virtual void Close() = 0;
  virtual void CloseFailed() = 0;
  // The running core, for the host's power and network hooks.
  virtual app::Service* Core() = 0;
};

base::Result<std::unique_ptr<Instance>> Start(const WireOptions& options);

// The data folder's preparation in the service log: each folder set aside and each put right, as warnings.
void logPreparation(const datadir::Dir& dir);
// The same from a command that runs without the service (install), into the folder's service log, when there is
// anything to say.
base::Status LogPreparationOutsideTheService(const datadir::Dir& dir);

// The capabilities that the service program must hand its core and that these ones lack, by their names.
std::vector<std::string_view> MissingCapabilities(const app::Deps& d);

// Finds a network adapter by name, else by the GUID derived from its name: its identifier and whether it was found.
std::pair<uint64_t, bool> tunLUID(const std::string& name);

// Logs how the earlier runs ended: each fatal report, then the count of runs that ended without any stop.
void logPrevCrashes(const std::vector<crash::Info>& infos, size_t unexplained);

}  // namespace svc
