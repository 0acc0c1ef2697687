// The keep-awake hold on Windows: the thread's execution state asks the system to stay up while the test runs.
#include <windows.h>

#include "doctor/longcheck/longcheck.hpp"

namespace doctor::longcheck {

AwakeHold::AwakeHold() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
AwakeHold::~AwakeHold() { SetThreadExecutionState(ES_CONTINUOUS); }

}  // namespace doctor::longcheck
