// The receive counter's sliding window: each counter is accepted once, and none too far below the highest.
#pragma once

#include <array>
#include <cstdint>

namespace awg::device {

// Counters from this one on are refused: the session must be replaced before its nonces could wrap.
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);

class ReplayWindow {
 public:
  // How far below the highest counter one is still accepted.
  static constexpr uint64_t kWindow = 8192 - 64;

  // Records the counter of an authenticated message; false for a repeat, one too old, or one past the limit.
  bool Accept(uint64_t counter);

 private:
  static constexpr uint64_t kBlocks = 8192 / 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace awg::device
