// The native target's heap: a fixed threshold for blocks of their own, which also keeps the C library from raising it.
#include <malloc.h>

#include <climits>

#include "base/memory.hpp"

namespace base {

void ReturnLargeBlocks(size_t bytes) {
  // A refusal (a threshold beyond the library's limit) leaves the library's own rule in force: slower to give back,
  // never wrong.
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes)));
}

}  // namespace base
