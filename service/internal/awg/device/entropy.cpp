// Draws from the operating system's cryptographic generator.
#include "service/internal/awg/device/entropy.hpp"

#include <cstdlib>

#include "base/crypto/hash.hpp"

namespace awg::device {

void SystemEntropy::Fill(Draw, std::span<uint8_t> out) {
  // Without the generator there is no safe key to make: a device that went on would be predictable.
  if (!crypto::RandomBytes(out)) std::abort();
}

uint64_t SystemEntropy::Below(Draw what, uint64_t n) {
  // Rejection keeps the draw uniform: values in the last partial block of n are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint8_t b[8];
    Fill(what, b);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    if (v < limit) return v % n;
  }
}

}  // namespace awg::device
