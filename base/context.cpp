// Context nodes: each holds its end signal, its reason, its deadline timer and its link to the parent.
#include "base/context.hpp"

#include <mutex>

namespace base {

struct Context::Node {
  Clock* clock = nullptr;
  bool root = false;
  Signal done;
  std::optional<TimePoint> deadline;
  std::mutex mu;
  std::optional<Error> err;
  Subscription parentLink;
  std::optional<Timer> timer;
  Subscription timerLink;

  // Ends the node once: the first caller's reason stays, and later calls return without firing
  // again. Cancel, the parent's callback and the deadline timer all come through here and may
  // race.
  void end(Error why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(why);
    }
    // The reason is stored before the signal fires, so whoever wakes on done finds err set. mu is
    // already released because a child's callback locks this same mutex to copy the reason; firing
    // while holding it would deadlock.
    done.Fire();
  }
};

namespace {

Error canceledError() { return Error("операция отменена", errc::kCanceled); }
Error deadlineError() { return Error("время ожидания истекло", errc::kDeadline); }

}  // namespace

Context Context::Background() { return Background(Clock::System()); }

Context Context::Background(Clock& clock) {
  auto node = std::make_shared<Node>();
  node->clock = &clock;
  node->root = true;
  return Context(std::move(node));
}

Context Context::child(std::optional<TimePoint> deadline) const {
  auto node = std::make_shared<Node>();
  node->clock = node_->clock;
  // The earlier deadline wins: under a parent due in 6 h, a child asking for 10 h gets 6 h, and
  // one asking for none inherits the 6 h and arms its own timer below.
  if (node_->deadline && (!deadline || *node_->deadline < *deadline)) deadline = node_->deadline;
  node->deadline = deadline;
  // Weak both ways: the parent's list must not keep the child alive, nor the child's callback the parent.
  std::weak_ptr<Node> weak = node;
  std::weak_ptr<Node> parent = node_;
  node->parentLink = node_->done.OnFire([weak, parent] {
    auto n = weak.lock();
    auto p = parent.lock();
    if (!n) return;
    std::optional<Error> why;
    if (p) {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    // Passes on the parent's own reason, so an expired deadline stays kDeadline on its way down;
    // canceled is the fallback when the parent node is gone.
    n->end(why ? *why : canceledError());
  });
  if (deadline) {
    node->timer.emplace(*node->clock, *deadline);
    node->timerLink = node->timer->Fired().OnFire([weak] {
      if (auto n = weak.lock()) n->end(deadlineError());
    });
  }
  return Context(std::move(node));
}

Context Context::WithCancel() const { return child(std::nullopt); }
Context Context::WithTimeout(Duration d) const { return child(node_->clock->Now() + d); }
Context Context::WithDeadline(TimePoint at) const { return child(at); }

void Context::Cancel() const {
  if (node_->root) return;
  node_->end(canceledError());
}

const Signal& Context::Done() const { return node_->done; }

Status Context::Err() const {
  std::lock_guard lock(node_->mu);
  if (node_->err) return Fail(*node_->err);
  return Ok();
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - node_->clock->Now();
  // A deadline 2 s in the past gives zero, never a negative duration.
  return left > Duration::zero() ? left : Duration::zero();
}

Clock& Context::clock() const { return *node_->clock; }

Subscription Context::OnCancel(std::function<void()> fn) const { return node_->done.OnFire(std::move(fn)); }

Status Context::Sleep(Duration d) const {
  Timer timer(*node_->clock, d);
  // done is listed first, so when both are ready the sleep reports the context's error.
  bool ended = Select(On(node_->done, [] { return true; }), On(timer.Fired(), [] { return false; }));
  if (ended) return Err();
  return Ok();
}

}  // namespace base
