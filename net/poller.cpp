// The wait of a poller, common to both systems: a bounded stretch of asking without sleeping, then one sleeping ask.
#include <algorithm>
#include <chrono>

#include "net/poller.hpp"

namespace net {
namespace {

// Tells the processor that this thread spins: it saves power and leaves the core's other thread its share.
inline void pauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A timeout for the system's ask, rounded up so that a timer is never woken for a moment before it is due.
int milliseconds(std::optional<base::Duration> timeout) {
  if (!timeout) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, base::Duration::zero()));
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

}  // namespace

base::Result<bool> Poller::Wait(std::span<const PollItem> items, std::span<uint8_t> ready,
                                std::optional<base::Duration> timeout, base::Duration spin) {
  if (timeout) spin = std::min(spin, *timeout);
  if (spin > base::Duration::zero()) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto got = poll(items, ready, 0);
      if (!got || *got) return got;
      const auto spent = std::chrono::steady_clock::now() - start;
      if (spent >= spin) {
        if (timeout) *timeout -= spent;
        break;
      }
      pauseProcessor();
    }
  }
  return poll(items, ready, milliseconds(timeout));
}

}  // namespace net
