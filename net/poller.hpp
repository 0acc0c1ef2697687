// Readiness of sockets for an event loop: one wait over the sockets it reads or writes, its next timer and a wake-up
// that any thread may send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"

namespace net {

// One socket of a wait and what it waits for.
struct PollItem {
  PollHandle handle = 0;
  bool read = true;
  bool write = false;
};

// What a wait found for one socket, as bits.
inline constexpr uint8_t kReadable = 1;  // something to read, the end of a stream, or an error to report
inline constexpr uint8_t kWritable = 2;

class Poller {
 public:
  static base::Result<std::unique_ptr<Poller>> Create();
  virtual ~Poller() = default;

  // Waits until one of the sockets is ready for what its item asks, Wake is called, or the timeout passes (none: no
  // limit; zero: only looks, without sleeping): true for the first two, false for the timeout. Sets ready[i] to the
  // bits found for items[i] (an error or a hang-up counts as readable whatever was asked). A wake-up is kept until a
  // wait sees it, so one sent before the wait is not lost.
  base::Result<bool> Wait(std::span<const PollItem> items, std::span<uint8_t> ready,
                          std::optional<base::Duration> timeout);
  // Safe from any thread.
  virtual void Wake() = 0;

 protected:
  // One ask of the system, sleeping for at most `ms` milliseconds (0: none; -1: no limit); as Wait.
  virtual base::Result<bool> poll(std::span<const PollItem> items, std::span<uint8_t> ready, int ms) = 0;
};

}  // namespace net
