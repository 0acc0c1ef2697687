// A counting semaphore whose waits end with their context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.hpp"

namespace ipcsrv {

class Slots {
 public:
  explicit Slots(size_t count) : free_(count) {}

  bool TryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Waits for a free slot; false when the context ends first.
  bool Acquire(const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Ended(); });
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// A budget of bytes whose waits end with their context. A taker never asks for more than the whole budget, so the
// largest one still fits once the others have given theirs back.
class Budget {
 public:
  explicit Budget(size_t bytes) : free_(bytes), total_(bytes) {}

  // Waits until the cost is free and takes it; false when the context ends first.
  bool Acquire(const base::Context& ctx, size_t cost) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ >= cost || ctx.Ended(); });
    if (free_ < cost) return false;
    free_ -= cost;
    return true;
  }
  void Release(size_t cost) {
    std::lock_guard lock(mu_);
    free_ += cost;
    cv_.notify_all();
  }
  // How much is taken now.
  size_t Held() const {
    std::lock_guard lock(mu_);
    return total_ - free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  const size_t total_;
};

}  // namespace ipcsrv
