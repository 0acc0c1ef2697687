// The native stand-in has no service manager: no service exists.
#include "doctor/collect/programs.hpp"

namespace doctor::collect {

ServiceList enumerateServices() { return {}; }
bool serviceExists(std::string_view) { return false; }
ServiceState serviceState(std::string_view) { return {.state = "absent"}; }
std::string serviceBinary(std::string_view) { return {}; }

}  // namespace doctor::collect
