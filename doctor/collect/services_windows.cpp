// The service control manager's read side. The calls are made one at a time: Wine's client of the service manager
// mixes up the handles of calls made from several threads at once (an enumeration fails with "invalid handle"), and
// the doctor's sections run side by side.
#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "doctor/collect/programs.hpp"

namespace doctor::collect {
namespace {

// In bytes, and exclusive: 65535 is accepted and 65536 is refused.
constexpr DWORD kConfigLimit = 65536;

struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// Each public function takes this lock before it opens a handle. Locals are destroyed in reverse
// order, so the handles also close while the lock is held; declaring the lock later would break
// that.
std::mutex& scmMu() {
  static std::mutex mu;
  return mu;
}

// Opens the local machine's manager with just the rights asked for. The handle is empty on
// failure, so callers must test it.
ScHandle manager(DWORD rights) { return ScHandle(OpenSCManagerW(nullptr, nullptr, rights)); }

// The service's configuration, when its size is from 1 to the limit.
std::vector<char> configOf(SC_HANDLE service) {
  DWORD need = 0;
  // Called without a buffer only to learn the size. It is expected to fail, and a size still at 0
  // means there is nothing to read.
  QueryServiceConfigW(service, nullptr, 0, &need);
  if (need == 0 || need >= kConfigLimit) return {};
  std::vector<char> buf(need);
  // The structure's string pointers lead into this same buffer, so they are valid only while the
  // returned vector lives.
  if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), need, &need)) return {};
  return buf;
}

}  // namespace

ServiceList enumerateServices() {
  std::lock_guard lock(scmMu());
  ScHandle scm = manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return {.status = base::Wrap("диспетчер служб", base::LastSystemError("OpenSCManagerW"))};
  std::vector<BYTE> buf;
  // Kept outside the lambda so that each page continues where the previous one ended.
  DWORD resume = 0;
  return readServicePages([&](size_t size) {
    buf.resize(size);
    DWORD need = 0, count = 0;
    BOOL ok = EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                    static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr);
    ServicePage page{.code = ok ? ERROR_SUCCESS : GetLastError(), .need = need};
    // A "more data" answer carries the services that fitted; any other failure none.
    if (!ok && page.code != ERROR_MORE_DATA) count = 0;
    auto* list = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    // The names point into the shared buffer, so they are copied out before the next page
    // overwrites it.
    for (DWORD i = 0; i < count; ++i) {
      page.entries.push_back({.name = base::Narrow(list[i].lpServiceName),
                              .display = list[i].lpDisplayName ? base::Narrow(list[i].lpDisplayName) : "",
                              .running = list[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING});
    }
    return page;
  });
}

// Errs towards true: only the system's plain "does not exist" answer gives false, so a denied
// access still counts as existing.
bool serviceExists(std::string_view name) {
  std::lock_guard lock(scmMu());
  ScHandle scm = manager(SC_MANAGER_CONNECT);
  if (!scm) return true;
  ScHandle svc(OpenServiceW(scm.get(), base::Wide(name).c_str(), SERVICE_QUERY_STATUS));
  if (svc) return true;
  return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

ServiceState serviceState(std::string_view name) {
  std::lock_guard lock(scmMu());
  ScHandle scm = manager(SC_MANAGER_CONNECT);
  if (!scm) return {};
  ScHandle svc(OpenServiceW(scm.get(), base::Wide(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  // "absent" is a firm answer; an empty state means that the service could not be queried.
  if (!svc) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServiceState{.state = "absent"} : ServiceState{};
  ServiceState out;
  SERVICE_STATUS status{};
  // Status and configuration are read independently, so either may stay empty without losing the
  // other. Any state but running, such as paused or starting, becomes "stopped".
  if (QueryServiceStatus(svc.get(), &status))
    out.state = status.dwCurrentState == SERVICE_RUNNING ? "running" : "stopped";
  std::vector<char> config = configOf(svc.get());
  if (!config.empty()) {
    out.rawStart = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType;
    // Boot, system and automatic starts are merged into "auto"; rawStart keeps the difference.
    switch (out.rawStart) {
      case SERVICE_BOOT_START:
      case SERVICE_SYSTEM_START:
      case SERVICE_AUTO_START: out.startType = "auto"; break;
      case SERVICE_DEMAND_START: out.startType = "manual"; break;
      case SERVICE_DISABLED: out.startType = "disabled"; break;
      default: break;
    }
  }
  return out;
}

std::string serviceBinary(std::string_view name) {
  std::lock_guard lock(scmMu());
  ScHandle scm = manager(SC_MANAGER_CONNECT);
  if (!scm) return {};
  ScHandle svc(OpenServiceW(scm.get(), base::Wide(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!svc) return {};
  std::vector<char> config = configOf(svc.get());
  if (config.empty()) return {};
  // Points into the config buffer, so it is converted before that buffer goes away.
  const wchar_t* path = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->lpBinaryPathName;
  return path ? exeFromCommand(base::Narrow(path)) : std::string();
}

}  // namespace doctor::collect
