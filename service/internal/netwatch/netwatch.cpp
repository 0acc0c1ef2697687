// The watcher's decisions: which interfaces are own, the burst gate and the quiet-time debouncer.
#include "service/internal/netwatch/netwatch.hpp"

#include "base/task.hpp"
#include "base/text/unicode.hpp"

namespace netwatch {

bool ownAlias(std::string_view alias, std::string_view own) {
  // With an empty own name the prefix test below would accept an alias that starts with a space.
  if (alias.empty() || own.empty()) return false;
  if (text::EqualFold(alias, own)) return true;
  // For the own name "VPN", "vpn 2" matches, while "VPN2" and "VPN " do not. The length test comes
  // first and keeps the index in range.
  return alias.size() > own.size() + 1 && alias[own.size()] == ' ' && text::EqualFold(alias.substr(0, own.size()), own);
}

bool isOwn(LUID luid, std::string_view ownName) {
  auto row = interfaceRow(luid);
  // An interface that cannot be read counts as foreign, so its change is reported rather than
  // lost.
  if (!row) return false;
  return ownAlias(row->alias, ownName) || row->type == kTypeSoftwareLoopback || row->type == kTypeTunnel;
}

OwnFilter::OwnFilter(std::function<LUID()> ignore, std::function<bool(LUID)> isOwn, base::Clock& clock)
    : ignore_(std::move(ignore)), isOwn_(std::move(isOwn)), clock_(clock) {}

bool OwnFilter::skip(LUID luid) {
  // Ignore gives 0 when no session runs; without this check a zero LUID would match it and be
  // remembered as own.
  if (luid == 0) return false;
  if (ignore_ && ignore_() == luid) {
    remember(luid);
    return true;
  }
  {
    std::lock_guard lock(mu_);
    // This also covers an own adapter that has just been removed, whose row can no longer be read.
    // A hit does not renew its time.
    if (seen_.contains(luid)) return true;
  }
  // The lookup is a system call: made without the lock.
  if (isOwn_ && isOwn_(luid)) {
    remember(luid);
    return true;
  }
  // A foreign answer is not remembered, so the interface is looked up again at its next change.
  return false;
}

void OwnFilter::remember(LUID luid) {
  std::lock_guard lock(mu_);
  // Only a new LUID pushes out the entry with the oldest time; a known one just gets a new time.
  if (!seen_.contains(luid) && seen_.size() >= kRememberedMax) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    seen_.erase(oldest);
  }
  seen_[luid] = clock_.Now();
}

size_t OwnFilter::remembered() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

bool ChangeGate::event(LUID luid) {
  if (own_.skip(luid)) return false;
  std::lock_guard lock(mu_);
  pending_.insert(luid);
  return true;
}

void ChangeGate::fire() {
  std::set<LUID> taken;
  {
    std::lock_guard lock(mu_);
    // Taking the set under the lock leaves later changes to the next burst and lets the callback
    // run unlocked.
    taken.swap(pending_);
  }
  // An adapter may have become known as own since its change came, such as a tunnel being created.
  bool any = false;
  // The |= does not short-circuit: each LUID is passed to skip, even after a foreign one is found.
  for (LUID luid : taken) any |= !own_.skip(luid);
  if (any && onChange_) onChange_();
}

Debouncer::Debouncer(base::Clock& clock, base::Duration delay, std::function<void()> fire)
    : clock_(clock), delay_(delay), s_(std::make_shared<State>()) {
  s_->fire = std::move(fire);
}

Debouncer::~Debouncer() { Stop(); }

void Debouncer::Trigger() {
  std::lock_guard lock(s_->mu);
  if (s_->stopped) return;
  if (s_->timer) clock_.Unschedule(*s_->timer);
  // Unscheduling may come too late for a timer already running out, so the new number makes it
  // stale. With a 3 s delay, triggers at 0 s and 2 s give one call at 5 s.
  uint64_t generation = ++s_->generation;
  s_->timer = clock_.Schedule(clock_.Now() + delay_, [s = s_, generation] { expired(s, generation); });
}

void Debouncer::expired(const std::shared_ptr<State>& s, uint64_t generation) {
  std::function<void()> fire;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped || generation != s->generation) return;
    s->timer.reset();
    // Copied so that it runs after the lock is released and may itself call Trigger or Stop.
    fire = s->fire;
  }
  base::RunGuarded("network-watch", fire);
}

void Debouncer::Stop() {
  std::lock_guard lock(s_->mu);
  // Never cleared: a later Trigger does nothing, and the destructor may call Stop again.
  s_->stopped = true;
  if (s_->timer) clock_.Unschedule(*s_->timer);
  s_->timer.reset();
}

namespace {

class NoWatch final : public Watcher {
 public:
  void Stop() override {}
};

class Watching final : public Watcher {
 public:
  explicit Watching(const Options& o)
      : clock_(o.Clock != nullptr ? *o.Clock : base::Clock::System()),
        own_(
            o.Ignore, [name = o.OwnName](LUID luid) { return isOwn(luid, name); }, clock_),
        gate_(own_, o.OnChange),
        deb_(clock_, o.Delay > base::Duration::zero() ? o.Delay : kDefaultDelay, [this] { gate_.fire(); }) {}
  ~Watching() override { Stop(); }

  base::Status listenTo() {
    auto accepted = [this](LUID luid) {
      // Own changes do not restart the quiet delay, so a busy tunnel cannot hold back a report.
      if (gate_.event(luid)) deb_.Trigger();
    };
    auto n = listen(accepted, accepted);
    if (!n) return base::Fail(n.error());
    notices_ = std::move(*n);
    return base::Ok();
  }

  void Stop() override {
    // The debouncer stops first, so a notice that arrives while the registrations are being
    // withdrawn starts no timer.
    deb_.Stop();
    notices_.reset();
  }

 private:
  base::Clock& clock_;
  OwnFilter own_;
  ChangeGate gate_;
  Debouncer deb_;
  std::unique_ptr<Notices> notices_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> Start(const Options& options) {
  // Without a callback the caller still gets an object whose Stop can be called, not null.
  if (!options.OnChange) return std::unique_ptr<Watcher>(new NoWatch());
  auto w = std::make_unique<Watching>(options);
  if (auto ok = w->listenTo(); !ok) return base::Fail(ok.error());
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace netwatch
