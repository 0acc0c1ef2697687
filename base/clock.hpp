// Time as the program sees it: a monotonic clock, the wall clock and timers, all replaceable in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using namespace std::chrono_literals;

// A source of time and timers. Timer callbacks run on a thread of the clock's own (the system clock) or inside
// Advance (the manual clock); they must be short and must not call Schedule or Unschedule on the same clock's timer
// they are running from.
class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Calls fn once, at or after `at`. A time in the past fires as soon as possible, never inside this call.
  virtual TimerId Schedule(TimePoint at, std::function<void()> fn) = 0;
  // Removes a timer that has not fired. True when it was removed; false when it has fired or is firing.
  virtual bool Unschedule(TimerId id) = 0;

  // The real clocks, with one timer thread started on first use.
  static Clock& System();
};

// A clock that moves only when told to, so that a six-hour timer is tested in a millisecond.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerId Schedule(TimePoint at, std::function<void()> fn) override;
  bool Unschedule(TimerId id) override;

  // Moves time forward and fires every timer that falls due, in time order, on the calling thread.
  void Advance(Duration d);
  // Sets the wall clock without moving the monotonic one (a user changing the system time).
  void SetWall(WallTime t);
  // The number of timers waiting: lets a test wait until the code under test has armed its timer.
  size_t Pending() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
