// The native target has no system directory of its own: the Windows fallback stands.
#include "doctor/updcore/util.hpp"

namespace doctor::updcore {

std::string systemDirFromOS() { return {}; }

}  // namespace doctor::updcore
