// The native streams already pass bytes as they are.
#include "doctor/cmd/kvelo-doctor/console.hpp"

namespace doctor {

void prepareStreams() {}

}  // namespace doctor
