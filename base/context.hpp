// A tree of cancellation with deadlines. Every wait takes a Context, and cancelling one wakes whatever waits under it.
//
// A Context is a cheap handle; copies refer to the same node. Children end when their parent ends, or earlier by
// their own Cancel() or deadline. By convention only the code that made a child cancels it.
//
// Blocking code that is not built on Select (a socket, a pipe, a child process) registers OnCancel to interrupt
// itself: close the socket, cancel the pending I/O. The callback runs on the cancelling thread, or at once when the
// context has already ended, so it must be short and must not block.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace base {

class Context {
 public:
  // The root: never ends. Its clock is the system clock, or the given one (tests).
  static Context Background();
  static Context Background(Clock& clock);

  Context WithCancel() const;
  // A child that ends after d, or at the parent's deadline if that is sooner.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(TimePoint at) const;

  // Ends this context and its descendants with kCanceled. Has no effect on a root or an ended context.
  void Cancel() const;

  const Signal& Done() const;
  bool Ended() const { return Done().Fired(); }
  // Why it ended: kCanceled or kDeadline; an Ok status while it runs.
  Status Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline, if any (zero once it has passed).
  std::optional<Duration> Remaining() const;
  Clock& clock() const;

  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  // Waits for d on this context's clock; the context's error when it ends first.
  Status Sleep(Duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context child(std::optional<TimePoint> deadline) const;
  std::shared_ptr<Node> node_;
};

template <typename T>
bool Queue<T>::Push(const Context& ctx, T value) const {
  while (true) {
    if (TryPushFrom(value)) return true;
    if (Closed() || ctx.Ended()) return false;
    Wake room;
    auto sub = SubscribeRoom([room] { room.Notify(); });
    if (TryPushFrom(value)) return true;
    if (Closed()) return false;
    bool ended = Select(On(ctx.Done(), [] { return true; }), On(room, [] { return false; }));
    if (ended) return false;
  }
}

template <typename T>
std::optional<T> Queue<T>::Pop(const Context& ctx) const {
  return Select(On(*this, [](std::optional<T> item) { return item; }),
                On(ctx.Done(), [] { return std::optional<T>(); }));
}

}  // namespace base
