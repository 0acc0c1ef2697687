// The programs and services of other VPN and proxy products, and the service-control questions the doctor shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// Appends the running programs that a signature recognises, the own ones left out.
base::Status collectProcesses(Snapshot& s);
// Sets OwnInstalled and appends the services that a signature recognises, the own ones left out.
base::Status collectServices(Snapshot& s);

// False only when the service control manager says there is no such service.
bool serviceExists(std::string_view name);

struct ServiceState {
  std::string state;      // "running", "stopped", "absent", or empty when it cannot tell
  std::string startType;  // "auto", "manual", "disabled" or empty
  uint32_t rawStart = 0;  // as the service control manager stores it
};
ServiceState serviceState(std::string_view name);
// The program of a service; empty on any failure.
std::string serviceBinary(std::string_view name);
// The program path of a service's command line.
std::string exeFromCommand(std::string_view command);

// The own product's install folder, lower-case, without a trailing backslash; empty when unknown.
std::string ourInstallDir();
bool isOurProcess(std::string_view name, std::string_view path);

// The program is part of Windows: a bare name, svchost, a path under the Windows folder or relative to it.
bool systemBinary(std::string_view path, std::string_view windowsFolder);
// The parent of the system folder, "C:\Windows" when that cannot be had.
std::string windowsDir();

// One service as the enumeration gives it.
struct ServiceEntry {
  std::string name;
  std::string display;
  bool running = false;
};
// The services read, and why the enumeration stopped early; what was read before a failure is kept.
struct ServiceList {
  std::vector<ServiceEntry> entries;
  base::Status status;
};
// Every Win32 service, in the enumeration's order.
ServiceList enumerateServices();

// One call of the enumeration into a buffer of the given size: the services it returned, the system's code (0 when
// the enumeration is complete, 234 when more follow) and the size it asked for.
struct ServicePage {
  std::vector<ServiceEntry> entries;
  uint32_t code = 0;
  size_t need = 0;
};
// The enumeration's calls, starting with a buffer of 256 KiB that grows to what a call asks for; an answer other than
// "more data", or a "more data" that carried no service and asks for no larger buffer (the next call could only
// answer the same), ends it with "список служб: %w", keeping the services of the earlier calls.
ServiceList readServicePages(const std::function<ServicePage(size_t bufferSize)>& call);
// Records the services of the list that a signature recognises, then answers the list's status.
base::Status collectServicesFrom(Snapshot& s, const ServiceList& all);

}  // namespace doctor::collect
