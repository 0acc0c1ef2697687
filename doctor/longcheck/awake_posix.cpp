// The keep-awake hold natively: the stand-in target has no sleep to hold off.
#include "doctor/longcheck/longcheck.hpp"

namespace doctor::longcheck {

AwakeHold::AwakeHold() = default;
AwakeHold::~AwakeHold() = default;

}  // namespace doctor::longcheck
