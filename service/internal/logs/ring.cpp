// The ring of recent lines.
#include "service/internal/logs/ring.hpp"

namespace logs {

// At least one slot is needed: Add writes to a slot and divides by their number.
Ring::Ring(size_t capacity) : lines_(capacity == 0 ? 1 : capacity) {}

void Ring::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_[next_] = std::move(line);
  next_ = (next_ + 1) % lines_.size();
  // Back at slot 0, all slots have been written, and full_ stays set from then on.
  if (next_ == 0) full_ = true;
}

std::vector<std::string> Ring::Tail(long n) const {
  std::lock_guard lock(mu_);
  size_t held = full_ ? lines_.size() : next_;
  size_t want = (n <= 0 || static_cast<size_t>(n) > held) ? held : static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(want);
  // Adding the size first keeps the unsigned subtraction from wrapping: next_ 1, size 3, want 2
  // gives slot 2.
  size_t start = (next_ + lines_.size() - want) % lines_.size();
  for (size_t i = 0; i < want; ++i) out.push_back(lines_[(start + i) % lines_.size()]);
  return out;
}

}  // namespace logs
