// The snapshot's two shared members, changed and read only under its lock.
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// Only the message text is kept. The mutex is not recursive, so this must not be called with the
// lock held.
void Snapshot::setErr(std::string_view section, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!errors_) errors_.emplace();
  (*errors_)[std::string(section)] = err.Message();
}

// Repeated values are not merged.
void Snapshot::addPrivate(std::string_view kind, const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  for (const std::string& v : values)
    if (!v.empty()) private_.push_back({std::string(kind), v});
}

std::optional<std::string> Snapshot::failed(std::string_view section) const {
  std::lock_guard lock(mu_);
  if (!errors_) return std::nullopt;
  auto it = errors_->find(std::string(section));
  if (it == errors_->end()) return std::nullopt;
  // Returned as a copy, so it stays valid after the lock is released.
  return it->second;
}

std::map<std::string, std::string> Snapshot::errors() const {
  std::lock_guard lock(mu_);
  // A missing table and an empty one look alike to the caller.
  return errors_.value_or(std::map<std::string, std::string>{});
}

std::vector<Secret> Snapshot::privateValues() const {
  std::lock_guard lock(mu_);
  return private_;
}

void Snapshot::ensureErrors() {
  std::lock_guard lock(mu_);
  // Errors already recorded are kept, so calling this late or twice loses nothing.
  if (!errors_) errors_.emplace();
}

}  // namespace doctor::collect
