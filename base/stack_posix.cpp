// Call stacks on the native target, from glibc's backtrace.
#include <execinfo.h>

#include <cstdlib>

#include "base/stack.hpp"

namespace base {

std::string CurrentStack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace base
