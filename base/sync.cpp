// Signals, wake-ups, subscriptions and timers.
#include "base/sync.hpp"

#include <algorithm>

namespace base {

// The source is left with id 0, which makes its Reset do nothing, so a registration is removed by
// one owner only.
Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the registration held so far; overwriting it would leave its callback in the list with
    // nobody to remove it.
    Reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (id_ == 0) return;
  // A notifier that is already gone took its list along, so there is nothing to remove.
  if (auto owner = owner_.lock()) owner->remove(id_);
  id_ = 0;
  owner_.reset();
}

Subscription Notifier::Add(std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  std::lock_guard lock(mu_);
  // Ids start at 1, which leaves 0 to mean no registration.
  entry->id = next_++;
  entries_.push_back(entry);
  return Subscription(weak_from_this(), entry->id);
}

void Notifier::NotifyAll() {
  std::vector<std::shared_ptr<Entry>> copy;
  {
    std::lock_guard lock(mu_);
    // Callbacks run from a copy, without mu_, so they may add or remove entries. One added
    // meanwhile waits for the next NotifyAll.
    copy = entries_;
  }
  for (auto& entry : copy) {
    std::lock_guard lock(entry->mu);
    // An entry removed after the copy was made is skipped here.
    if (entry->alive) entry->fn();
  }
}

// mu_ is released before the entry's lock is taken. Holding both could deadlock with a callback on
// another thread that holds its entry's lock and calls Add.
void Notifier::remove(uint64_t id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
  }
  std::lock_guard lock(entry->mu);  // waits for a call in progress on another thread
  entry->alive = false;
}

// ---- Signal ----

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Fire() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
  }
  // Notified after mu is released, because callbacks may call Fired(), which locks it.
  state_->cv.notify_all();
  state_->notifier->NotifyAll();
}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Subscription Signal::OnFire(std::function<void()> fn) const {
  // Register first, then check: a Fire() racing with us either sees the callback or is seen by the check. The
  // callback may then run twice (once here, once from Fire), so it is wrapped to run at most once.
  auto once = std::make_shared<std::once_flag>();
  auto guarded = [once, fn = std::move(fn)] { std::call_once(*once, fn); };
  Subscription sub = state_->notifier->Add(guarded);
  if (Fired()) guarded();
  return sub;
}

// Only registers: fn is not called for a signal that fired earlier, so a caller must check after
// subscribing, as Select does.
Subscription Signal::Subscribe(std::function<void()> fn) const { return state_->notifier->Add(std::move(fn)); }

bool Signal::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

// ---- Wake ----

struct Wake::State {
  std::mutex mu;
  bool pending = false;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};

Wake::Wake() : state_(std::make_shared<State>()) {}

void Wake::Notify() const {
  {
    std::lock_guard lock(state_->mu);
    // Wake-ups merge: three calls before a TryTake leave one pending, and only the first runs the
    // callbacks.
    if (state_->pending) return;
    state_->pending = true;
  }
  state_->notifier->NotifyAll();
}

bool Wake::TryTake() const {
  std::lock_guard lock(state_->mu);
  // Reading and clearing under one lock lets a single taker have each wake-up.
  return std::exchange(state_->pending, false);
}

Subscription Wake::Subscribe(std::function<void()> fn) const { return state_->notifier->Add(std::move(fn)); }

// ---- Timer ----

Timer::Timer(Clock& clock, Duration after) : Timer(clock, clock.Now() + after) {}

Timer::Timer(Clock& clock, TimePoint at) : clock_(clock) {
  // The callback holds a copy of the signal, which shares its state, and not the timer itself, so
  // it does not depend on the Timer still existing.
  id_ = clock_.Schedule(at, [fired = fired_] { fired.Fire(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return clock_.Unschedule(id_); }

}  // namespace base
