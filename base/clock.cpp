// The system clock's timer thread and the manual clock used by tests.
#include "base/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// Timers ordered by due time, then by id, so that equal times fire in the order they were set.
using TimerKey = std::pair<TimePoint, Clock::TimerId>;

class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this] { run(); }) { thread_.detach(); }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  TimerId Schedule(TimePoint at, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    TimerId id = next_++;
    timers_.emplace(TimerKey{at, id}, std::move(fn));
    due_.emplace(id, at);
    cv_.notify_one();
    return id;
  }

  bool Unschedule(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return false;
    timers_.erase(TimerKey{it->second, id});
    due_.erase(it);
    return true;
  }

 private:
  // The thread lives as long as the process: the clock is never destroyed, so no timer outlives it.
  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > Now()) {
        // A copy: Unschedule may erase the node while the wait has the lock released.
        TimePoint at = first->first.first;
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::function<void()>> timers_;
  std::map<TimerId, TimePoint> due_;
  TimerId next_ = 1;
  std::thread thread_;
};

}  // namespace

Clock& Clock::System() {
  static auto* clock = new SystemClock();  // never destroyed: timers may fire during static destruction
  return *clock;
}

struct ManualClock::State {
  mutable std::mutex mu;
  TimePoint now{std::chrono::hours(24)};
  WallTime wall = WallTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  std::map<TimerKey, std::function<void()>> timers;
  std::map<TimerId, TimePoint> due;
  TimerId next = 1;
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

Clock::TimerId ManualClock::Schedule(TimePoint at, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  TimerId id = state_->next++;
  state_->timers.emplace(TimerKey{at, id}, std::move(fn));
  state_->due.emplace(id, at);
  return id;
}

bool ManualClock::Unschedule(TimerId id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->due.find(id);
  if (it == state_->due.end()) return false;
  state_->timers.erase(TimerKey{it->second, id});
  state_->due.erase(it);
  return true;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(state_->mu);
  TimePoint target = state_->now + d;
  state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  // Fire in time order, moving the clock to each timer's time, so that a callback that arms a new timer within the
  // advanced span sees it fire too.
  while (!state_->timers.empty() && state_->timers.begin()->first.first <= target) {
    auto first = state_->timers.begin();
    if (first->first.first > state_->now) state_->now = first->first.first;
    auto fn = std::move(first->second);
    state_->due.erase(first->first.second);
    state_->timers.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  state_->now = target;
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

size_t ManualClock::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace base
