// Waiting primitives for blocking control code, and one Select over any mix of them.
//
//   Signal  one shot: once fired it stays fired; every waiter sees it.
//   Wake    capacity 1: Notify never blocks, a pending wake-up is taken by one waiter.
//   Queue   bounded first-in first-out queue; TryPush never blocks, Push waits under a context.
//   Timer   a Signal that the clock fires after a delay.
//
// Select tries its cases in the order written and runs the first that is ready; when none is, it sleeps until one
// becomes ready. Handles (Signal, Wake, Queue) share their state when copied, so they can be handed to another task.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace base {

// Keeps a callback registered with a Notifier; unregisters it when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();

 private:
  friend class Notifier;
  Subscription(std::weak_ptr<class Notifier> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  std::weak_ptr<Notifier> owner_;
  uint64_t id_ = 0;
};

// A list of callbacks to call when something becomes ready. The callbacks run without the list's lock held; once
// a Subscription is reset, its callback is not running and will not run again, so it may refer to the stack.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  Subscription Add(std::function<void()> fn);
  void NotifyAll();

 private:
  friend class Subscription;
  struct Entry {
    uint64_t id;
    std::recursive_mutex mu;  // held while the callback runs; recursive so that a callback may end itself
    bool alive = true;
    std::function<void()> fn;
  };
  void remove(uint64_t id);
  std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class Signal {
 public:
  Signal();
  void Fire() const;
  bool Fired() const;
  // Runs fn when the signal fires: at once, on this thread, when it already has.
  [[nodiscard]] Subscription OnFire(std::function<void()> fn) const;
  // Blocks until fired or until the timeout passes (real time; for tests and for the outermost waits).
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // For Select.
  bool TryTake() const { return Fired(); }
  [[nodiscard]] Subscription Subscribe(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Wake {
 public:
  Wake();
  void Notify() const;
  bool TryTake() const;
  [[nodiscard]] Subscription Subscribe(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Context;

// A bounded queue. Close() makes pushes fail; what was queued can still be popped.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  bool TryPush(T value) const { return TryPushFrom(value); }
  // As TryPush, but the value is moved out only when it was queued, so a caller can try again with it.
  bool TryPushFrom(T& value) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_one();
    state_->ready->NotifyAll();
    return true;
  }
  std::optional<T> TryPop() const {
    auto item = TryTake();
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  // Blocks while the queue is full; false when the context ends or the queue is closed first.
  bool Push(const Context& ctx, T value) const;
  // Blocks while the queue is empty; nothing when the context ends, or when the queue is closed and drained.
  std::optional<T> Pop(const Context& ctx) const;

  void Close() const {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_->ready->NotifyAll();
    state_->room->NotifyAll();
  }
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  // For Select: a closed and drained queue is ready and yields nothing.
  std::optional<std::optional<T>> TryTake() const {
    std::optional<std::optional<T>> out;
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty()) {
        if (state_->closed) out.emplace();
        return out;
      }
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->cv.notify_one();
    state_->room->NotifyAll();
    return out;
  }
  [[nodiscard]] Subscription Subscribe(std::function<void()> fn) const { return state_->ready->Add(std::move(fn)); }
  [[nodiscard]] Subscription SubscribeRoom(std::function<void()> fn) const { return state_->room->Add(std::move(fn)); }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity;
    bool closed = false;
    std::shared_ptr<Notifier> ready = std::make_shared<Notifier>();
    std::shared_ptr<Notifier> room = std::make_shared<Notifier>();
  };
  std::shared_ptr<State> state_;
};

// A signal fired by a clock after a delay; destroying the timer stops it.
class Timer {
 public:
  Timer(Clock& clock, Duration after);
  Timer(Clock& clock, TimePoint at);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const Signal& Fired() const { return fired_; }
  // Stops the timer; true when it had not fired yet.
  bool Stop();

 private:
  Clock& clock_;
  Clock::TimerId id_;
  Signal fired_;
};

// ---- Select ----

namespace detail {

// Sleeps a selecting thread until one of its sources notifies it.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

template <typename Source, typename F>
struct SignalCase {
  const Source& source;
  F fn;
  using R = std::invoke_result_t<F&>;
  template <typename Out>
  bool TryRun(Out& out) {
    if (!source.TryTake()) return false;
    if constexpr (std::is_void_v<R>) {
      fn();
      out.emplace();
    } else {
      out.emplace(fn());
    }
    return true;
  }
  Subscription Subscribe(Waiter& w) {
    return source.Subscribe([&w] { w.Notify(); });
  }
};

template <typename T, typename F>
struct QueueCase {
  const Queue<T>& source;
  F fn;
  using R = std::invoke_result_t<F&, std::optional<T>>;
  template <typename Out>
  bool TryRun(Out& out) {
    auto item = source.TryTake();
    if (!item) return false;
    if constexpr (std::is_void_v<R>) {
      fn(std::move(*item));
      out.emplace();
    } else {
      out.emplace(fn(std::move(*item)));
    }
    return true;
  }
  Subscription Subscribe(Waiter& w) {
    return source.Subscribe([&w] { w.Notify(); });
  }
};

struct Unit {};
template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, Unit, R>;

}  // namespace detail

// A case of Select: a Signal or a Wake runs fn(); a Queue<T> runs fn(std::optional<T>), empty when it was closed.
template <typename F>
auto On(const Signal& s, F fn) {
  return detail::SignalCase<Signal, F>{s, std::move(fn)};
}
template <typename F>
auto On(const Wake& w, F fn) {
  return detail::SignalCase<Wake, F>{w, std::move(fn)};
}
template <typename T, typename F>
auto On(const Queue<T>& q, F fn) {
  return detail::QueueCase<T, F>{q, std::move(fn)};
}

template <typename... Cases>
auto Select(Cases... cases) {
  using R = std::common_type_t<typename Cases::R...>;
  std::optional<detail::Stored<R>> out;
  std::tuple<Cases...> all(std::move(cases)...);
  auto tryAll = [&] { return std::apply([&](auto&... c) { return (c.TryRun(out) || ...); }, all); };
  if (!tryAll()) {
    detail::Waiter waiter;
    auto subs =
        std::apply([&](auto&... c) { return std::array<Subscription, sizeof...(Cases)>{c.Subscribe(waiter)...}; }, all);
    while (!tryAll()) waiter.Wait();
  }
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

}  // namespace base
