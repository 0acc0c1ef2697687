// The two optional system hooks of a TUN core start: whether the system's DNS goes through the tunnel, and whether
// the system's IPv6 is off. The Windows service sets neither, so there both answer false and nothing is logged; where
// a hook exists, each change of its answer is logged once, and a core that refuses the system-DNS setting turns it
// off until the service restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/ipc/frame.hpp"
#include "service/internal/app/deps.hpp"

namespace app {

class SystemHooks {
 public:
  SystemHooks(std::function<bool()> systemDNS, std::function<bool()> ipv6Off);

  // Whether a TUN core should take over the system's DNS.
  bool systemDNS();
  // Whether the system's IPv6 is off (the tunnel adapter then gets IPv4 only).
  bool ipv6Off();
  // For a core started with system DNS that ended during its start: when its output shows that it refused the
  // setting, system DNS is not asked for again and the start ends with the returned error.
  std::optional<ipc::ErrorInfo> systemDNSFailed(const XrayProc& proc);

 private:
  enum answer : int32_t { kNever = 0, kYes = 1, kNo = 2 };

  const std::function<bool()> systemDNSHook_;
  const std::function<bool()> ipv6OffHook_;
  std::atomic<bool> sysDNSOff{false};
  std::atomic<int32_t> sysDNSWas{kNever};
  std::atomic<int32_t> ipv6Was{kNever};
};

}  // namespace app
