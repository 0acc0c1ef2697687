// Draws from the operating system's cryptographic generator.
#include "service/internal/awg/device/entropy.hpp"

#include <cstdlib>

#include "base/crypto/hash.hpp"

namespace awg::device {

void SystemEntropy::Fill(Draw, std::span<uint8_t> out) {
  // Without the generator there is no safe key to make: a device that went on would be predictable.
  if (!crypto::RandomBytes(out)) std::abort();
}

uint64_t SystemEntropy::next() {
  if (left_ == 0) {
    Fill(Draw::kType, {reinterpret_cast<uint8_t*>(pool_.data()), sizeof pool_});
    left_ = pool_.size();
  }
  uint64_t v = pool_[--left_];
  pool_[left_] = 0;
  return v;
}

uint64_t SystemEntropy::Below(Draw, uint64_t n) {
  if (n <= 1) return 0;
  // Rejection keeps the draw uniform: values in the last partial block of n are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = next();
    if (v < limit) return v % n;
  }
}

}  // namespace awg::device
