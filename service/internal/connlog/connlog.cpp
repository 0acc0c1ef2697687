// Every timer carries the generation of the capture that armed it, so that a late timer of an earlier capture never
// acts on a later one. End notices run on tasks of their own, after the lock is released, so they may call back.
#include "service/internal/connlog/connlog.hpp"

#include <algorithm>
#include <array>

#include "doctor/upload/upload.hpp"

namespace connlog {
namespace {

// Holds the masked lines of one capture in memory while it moves from running (on_) through kept
// (kept_) to empty. Add filters, masks and appends lines and trims the list when it grows too
// large; Take copies the list out for a report. The capture timer and Finish go through
// finishLocked, which keeps the lines, while Stop, a release, the keep timer and an absent owner
// end in discardLocked. All of this state is guarded by mu_, and a Lock parameter shows that the
// caller already holds it. The mutex is not recursive, so callers of endWith must unlock first.
constexpr size_t kTrimAbove = 2 * 1024 * 1024;
// Trimming goes well below the 2 MiB trigger, so about 512 KiB of new lines must arrive before the
// whole list is worked through again.
constexpr size_t kTrimBudget = 1536 * 1024;

// Chatter of the core at levels info and debug that says nothing about which connections it made.
constexpr std::array<std::string_view, 14> kNoise = {"processing from ",
                                                     "sniffed domain: ",
                                                     "dialing TCP to ",
                                                     "tunneling request to ",
                                                     "Insert padding",
                                                     "dispatching request to ",
                                                     "received request for ",
                                                     "XUDP hit",
                                                     "XUDP new",
                                                     "TCP Connect request to ",
                                                     "client UDP connection from ",
                                                     "connection opened to ",
                                                     " resolved to: ",
                                                     "Reading config"};

// A line without either level mark is never noise, so warnings and plain access lines pass even
// when they contain one of the phrases.
bool noise(std::string_view line) {
  if (line.find("[Info]") == std::string_view::npos && line.find("[Debug]") == std::string_view::npos) return false;
  return std::any_of(kNoise.begin(), kNoise.end(),
                     [&](std::string_view n) { return line.find(n) != std::string_view::npos; });
}

// The size estimate of a line inside a JSON list.
size_t weight(const std::string& line) { return line.size() + 3; }

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

ipc::ConnLogKept KeptPeriod::IPC() const {
  return {.startedAt = unixSeconds(StartedAt), .stoppedAt = unixSeconds(StoppedAt), .until = unixSeconds(Until)};
}

// Timers and release functions reach the journal through weak_from_this, which is empty unless a
// shared_ptr owns it; hence the private constructor.
std::shared_ptr<Journal> Journal::New(Options options) {
  return std::shared_ptr<Journal>(new Journal(std::move(options)));
}

Journal::Journal(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::Clock::System()) {}

Journal::~Journal() {
  {
    Lock lock(mu_);
    discardLocked(lock);
  }
  // Waits with mu_ released, because a notice still running may call a method that needs the lock.
  notices_.Wait();
}

Journal::Started Journal::Start(base::Duration length, base::Duration keep, std::string owner,
                                std::function<bool()> here, std::function<void(End)> onEnd) {
  Lock lock(mu_);
  if (on_) return {state_.StartedAt, state_.EndsAt, false};
  discardLocked(lock);
  auto now = clock_.WallNow();
  // Must come before armTimer and armWatch, which copy the number into their callbacks.
  ++gen_;
  on_ = true;
  state_ = {now, now + std::chrono::duration_cast<base::WallTime::duration>(length)};
  owner_ = std::move(owner);
  here_ = std::move(here);
  onEnd_ = std::move(onEnd);
  keep_ = keep;
  checked_ = now;
  armTimer(lock, length, End::kCaptureOver);
  if (here_) armWatch(lock);
  return {state_.StartedAt, state_.EndsAt, true};
}

void Journal::Add(std::string_view line) {
  if (!On() || noise(line)) return;
  std::string masked = doctor::upload::MaskConnLine(line);
  if (masked.empty()) return;
  Lock lock(mu_);
  // Masking ran without the lock, so the capture may have ended since the first check.
  if (!on_) return;
  if (here_ && clock_.WallNow() - checked_ >= options_.checkEvery && !presentLocked(lock)) {
    // The generation is read before unlocking, so that endWith does nothing if another capture has
    // replaced this one meanwhile.
    uint64_t gen = gen_;
    lock.unlock();
    endWith(End::kOwnerLeft, gen);
    return;
  }
  size_ += weight(masked);
  lines_.push_back(std::move(masked));
  if (size_ <= kTrimAbove) return;
  // The lines that tell of failures stay first: they are what support looks for once the routine ones no longer fit.
  auto [kept, removed] = doctor::upload::TrimConnLines(lines_, kTrimBudget);
  lines_ = std::move(kept);
  dropped_ += static_cast<int64_t>(removed);
  // The trim does not simply cut the oldest lines, so the total is counted afresh.
  size_ = 0;
  for (const auto& l : lines_) size_ += weight(l);
}

std::pair<std::optional<KeptPeriod>, bool> Journal::Finish() {
  Lock lock(mu_);
  if (!on_) return {kept_ ? std::optional(keptAt_) : std::nullopt, false};
  finishLocked(lock);
  return {keptAt_, true};
}

bool Journal::Stop() {
  Lock lock(mu_);
  bool had = on_ || kept_;
  discardLocked(lock);
  return had;
}

std::optional<Journal::Taken> Journal::Take(const std::string& owner) {
  Lock lock(mu_);
  if ((on_ || kept_) && here_ && !presentLocked(lock)) {
    uint64_t gen = gen_;
    lock.unlock();
    endWith(End::kOwnerLeft, gen);
    return std::nullopt;
  }
  if (!on_ && !kept_) return std::nullopt;
  if (!owner_.empty() && owner_ != owner) return std::nullopt;
  Taken taken;
  taken.log.startedAt = unixSeconds(state_.StartedAt);
  // A running capture reports its planned end, a kept one the moment it stopped: ten minutes
  // planned but finished after four gives the fourth minute.
  taken.log.endsAt = unixSeconds(on_ ? state_.EndsAt : keptAt_.StoppedAt);
  taken.log.lines = lines_;
  taken.log.dropped = dropped_;
  // Lines taken from a running capture are only part of it. Even if it is kept by the time release
  // is called, release refuses, since lines added after Take would be lost.
  bool wasKept = kept_;
  uint64_t gen = gen_;
  std::weak_ptr<Journal> self = weak_from_this();
  taken.release = [self, wasKept, gen] {
    auto j = self.lock();
    if (!j || !wasKept) return false;
    Lock lock(j->mu_);
    if (!j->kept_ || j->gen_ != gen) return false;
    j->discardLocked(lock);
    return true;
  };
  return taken;
}

std::optional<KeptPeriod> Journal::Kept() const {
  Lock lock(mu_);
  return kept_ ? std::optional(keptAt_) : std::nullopt;
}

std::optional<Period> Journal::State() const {
  Lock lock(mu_);
  return on_ ? std::optional(state_) : std::nullopt;
}

bool Journal::On() const {
  Lock lock(mu_);
  return on_;
}

size_t Journal::Len() const {
  Lock lock(mu_);
  return lines_.size();
}

// Leaves gen_ alone: a callback already under way is turned back by the cleared flags, and after
// the next Start by the new number.
void Journal::discardLocked(const Lock&) {
  on_ = kept_ = false;
  keptAt_ = {};
  owner_.clear();
  here_ = nullptr;
  onEnd_ = nullptr;
  lines_.clear();
  size_ = 0;
  dropped_ = 0;
  if (timer_) clock_.Unschedule(*timer_);
  if (watch_) clock_.Unschedule(*watch_);
  timer_.reset();
  watch_.reset();
}

// here_, onEnd_, the watch and the generation carry over into the keep period, so an owner who
// leaves then still causes a discard.
void Journal::finishLocked(const Lock& lock) {
  auto now = clock_.WallNow();
  on_ = false;
  kept_ = true;
  keptAt_ = {state_.StartedAt, now, now + std::chrono::duration_cast<base::WallTime::duration>(keep_)};
  if (timer_) clock_.Unschedule(*timer_);
  armTimer(lock, keep_, End::kKeepOver);
}

// Runs the caller's check with mu_ held, so that check must not call the journal. here_ must be
// set, since calling an empty function throws.
bool Journal::presentLocked(const Lock&) {
  checked_ = clock_.WallNow();
  return here_();
}

void Journal::armTimer(const Lock&, base::Duration after, End why) {
  std::weak_ptr<Journal> self = weak_from_this();
  uint64_t gen = gen_;
  timer_ = clock_.Schedule(clock_.Now() + after, [self, gen, why] {
    auto j = self.lock();
    if (!j) return;
    if (why == End::kKeepOver) return j->endWith(why, gen);
    Lock lock(j->mu_);
    if (!j->on_ || j->gen_ != gen) return;
    j->finishLocked(lock);
    // Copied, not moved, because the end of the keep period needs onEnd_ again.
    auto onEnd = j->onEnd_;
    lock.unlock();
    j->notify(std::move(onEnd), End::kCaptureOver);
  });
}

void Journal::armWatch(const Lock&) {
  std::weak_ptr<Journal> self = weak_from_this();
  uint64_t gen = gen_;
  watch_ = clock_.Schedule(clock_.Now() + options_.checkEvery, [self, gen] {
    if (auto j = self.lock()) j->onWatch(gen);
  });
}

void Journal::onWatch(uint64_t gen) {
  Lock lock(mu_);
  if ((!on_ && !kept_) || gen_ != gen) return;
  if (presentLocked(lock)) return armWatch(lock);
  lock.unlock();
  endWith(End::kOwnerLeft, gen);
}

// When two causes race, the first one discards and the second finds both flags cleared, so onEnd
// hears of one.
void Journal::endWith(End why, uint64_t gen) {
  Lock lock(mu_);
  if ((!on_ && !kept_) || gen_ != gen || (why == End::kKeepOver && !kept_)) return;
  auto onEnd = onEnd_;
  discardLocked(lock);
  lock.unlock();
  notify(std::move(onEnd), why);
}

void Journal::notify(std::function<void(End)> onEnd, End why) {
  if (!onEnd) return;
  notices_.Go("connlog", [onEnd = std::move(onEnd), why] { onEnd(why); });
}

}  // namespace connlog
