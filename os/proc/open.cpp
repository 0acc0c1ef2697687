// Opening another process to end it: the debug privilege is enabled for the open alone.
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

namespace proc {

const OpenCalls& SystemOpenCalls() {
  static const OpenCalls calls{
      .enable = [](std::string_view privilege) -> std::shared_ptr<void> {
        return std::make_shared<security::PrivilegeScope>(privilege);
      },
      .open = [](uint32_t pid) { return Opened::Open(pid); },
  };
  return calls;
}

Result<Opened> OpenToEnd(uint32_t pid, const OpenCalls& calls) {
  // The scope is held for the open only: the handle keeps its rights, and the token is shared by every thread.
  auto debug = calls.enable("SeDebugPrivilege");
  return calls.open(pid);
}

}  // namespace proc
