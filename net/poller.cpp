// The wait of a poller, common to both systems: the timeout as the system's ask takes it.
#include <algorithm>
#include <chrono>

#include "net/poller.hpp"

namespace net {

base::Result<bool> Poller::Wait(std::span<const PollItem> items, std::span<uint8_t> ready,
                                std::optional<base::Duration> timeout) {
  int ms = -1;
  if (timeout) {
    // Rounded up, so that a timer is never woken for a moment before it is due.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, base::Duration::zero()));
    ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
  }
  return poll(items, ready, ms);
}

}  // namespace net
