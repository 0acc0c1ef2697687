// The parts of the system layer that both targets share.
#include "desktop/src/sysproxy/system.hpp"

namespace sysproxy {

std::string RestoreCommand(std::string_view programPath) {
  return "\"" + std::string(programPath) + "\" --restore-proxy";
}

}  // namespace sysproxy
