// Readiness of sockets for an event loop: one wait over the sockets it reads, its next timer and a wake-up that any
// thread may send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"

namespace net {

class Poller {
 public:
  static base::Result<std::unique_ptr<Poller>> Create();
  virtual ~Poller() = default;

  // Waits until one of the sockets has something to read (or an error to report), Wake is called, or the timeout
  // passes (none: no limit). Marks ready[i] for each such handles[i]. A wake-up is kept until a wait sees it, so one
  // sent before the wait is not lost.
  virtual base::Status Wait(std::span<const PollHandle> handles, std::span<bool> ready,
                            std::optional<base::Duration> timeout) = 0;
  // Safe from any thread.
  virtual void Wake() = 0;
};

}  // namespace net
