// The receive counter's sliding window as a ring of 64-bit blocks.
#include "service/internal/awg/device/replay.hpp"

namespace awg::device {

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    // Moving forward clears the blocks passed over, at most the whole ring.
    uint64_t current = last_ >> 6;
    uint64_t diff = block - current;
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& slot = ring_[block % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter & 63);
  if (slot & bit) return false;
  slot |= bit;
  return true;
}

}  // namespace awg::device
