// The device's only source of chance: keys, indices, message types, prefixes, junk and timer jitter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace awg::device {

// What a draw is for, so that a test can script each kind of draw on its own.
enum class Draw : uint8_t { kEphemeralKey, kIndex, kType, kPrefix, kJunk, kJitter };

class Entropy {
 public:
  virtual ~Entropy() = default;
  // Fills out with random bytes.
  virtual void Fill(Draw what, std::span<uint8_t> out) = 0;
  // A uniform number in [0, n); n is at least 1 and at most 2^32.
  virtual uint64_t Below(Draw what, uint64_t n) = 0;
};

// The operating system's cryptographic generator. Numbers are drawn from a block of its bytes taken at once, since
// a transport packet may draw one each; keys and other filled bytes come straight from the generator. One thread at
// a time.
class SystemEntropy final : public Entropy {
 public:
  void Fill(Draw what, std::span<uint8_t> out) override;
  uint64_t Below(Draw what, uint64_t n) override;

 private:
  uint64_t next();

  std::array<uint64_t, 32> pool_{};
  size_t left_ = 0;
};

}  // namespace awg::device
