// Natively there are no windows, and no message filter.
#include "lab/testing/messages.hpp"

namespace labtest {

bool OpenToLowerIntegrity(uintptr_t, unsigned) { return false; }

}  // namespace labtest
