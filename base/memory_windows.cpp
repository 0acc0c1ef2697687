// Windows' heap hands blocks above about half a MiB to the system on their own and back when freed.
#include "base/memory.hpp"

namespace base {

void ReturnLargeBlocks(size_t) {}

}  // namespace base
