// The event bus.
#include "service/internal/ipcsrv/bus.hpp"

#include <algorithm>
#include <mutex>

#include "core/ipc/frame.hpp"

namespace ipcsrv {

// Fans events out to subscribers through their bounded queues. Publish encodes an event once and
// offers the same frame to each queue whose subscriber wants it. The list of subscribers and each
// set of names have their own reader-writer lock, with the bus lock taken first.
bool Subscriber::Wants(std::string_view event) const {
  std::shared_lock lock(mu_);
  return events_.find(event) != events_.end();
}

void Subscriber::Set(std::vector<std::string> events) {
  std::unique_lock lock(mu_);
  events_ = std::set<std::string, std::less<>>(events.begin(), events.end());
}

std::string EncodeEvent(std::string_view event, const json::Raw& data) {
  // Empty data becomes null, so the data member still holds valid JSON.
  ipc::Event e{std::string(event), data.empty() ? json::Raw::From("null").value() : data};
  return json::Encode(e);
}

bool Bus::HasSubscribers(std::string_view event) const {
  std::shared_lock lock(mu_);
  return std::any_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s->Wants(event); });
}

void Bus::Publish(std::string_view event, const json::Raw& data) {
  if (!HasSubscribers(event)) return;
  auto frame = std::make_shared<const std::string>(EncodeEvent(event, data));
  std::shared_lock lock(mu_);
  for (const auto& s : subs_) {
    // Asked again because Set may have changed the names since HasSubscribers.
    if (s->Wants(event)) s->queue.TryPush(frame);
  }
}

void Bus::Add(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  subs_.push_back(s);
}

void Bus::Remove(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  std::erase(subs_, s);
}

}  // namespace ipcsrv
