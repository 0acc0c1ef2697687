// The current call stack as text, for failure logs: return addresses, with names where the system can give them.
#pragma once

#include <string>

namespace base {

// One frame a line, innermost first, without this function's own frame.
std::string CurrentStack();

}  // namespace base
