// The settings of the Windows network connectivity status indicator.
#pragma once

#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// Always sets NCSI; what cannot be read stays empty.
base::Status collectNCSI(Snapshot& s);

}  // namespace doctor::collect
