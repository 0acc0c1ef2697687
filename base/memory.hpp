// How the process's heap gives freed memory back to the system.
#pragma once

#include <cstddef>

namespace base {

// From now on every block of at least `bytes` is taken from the system on its own and handed back when it is freed,
// so that a burst of large buffers leaves no resident memory behind once they are gone. Windows' heap does so by
// itself for blocks above about half a MiB; the C library of the native target raises its own threshold with the
// blocks it sees and then keeps what it freed.
void ReturnLargeBlocks(size_t bytes);

}  // namespace base
