// The event bus: carries events from the service core to the connections that subscribed to them, never waiting.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/sync.hpp"

namespace ipcsrv {

// What the core knows of the bus.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Whether any connection wants the event: callers skip work whose only use is the event.
  virtual bool HasSubscribers(std::string_view event) const = 0;
  // Sends the event to every connection that wants it, without waiting; a full queue drops it for that one.
  virtual void Publish(std::string_view event, const json::Raw& data) = 0;

  // Encodes the value only when somebody wants the event.
  template <typename T>
  void PublishValue(std::string_view event, const T& value) {
    if (!HasSubscribers(event)) return;
    Publish(event, json::Raw::From(json::Encode(value)).value_or(json::Raw()));
  }
};

// One encoded event frame, shared read-only by every queue it is offered to.
using Frame = std::shared_ptr<const std::string>;

inline constexpr size_t kEventQueue = 256;

// One connection's subscription: the names it wants and its queue of frames.
class Subscriber {
 public:
  Subscriber() : queue(kEventQueue) {}
  bool Wants(std::string_view event) const;
  void Set(std::vector<std::string> events);

  base::Queue<Frame> queue;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> events_;
};

// The encoded frame of an event: {"event": name, "data": data}.
std::string EncodeEvent(std::string_view event, const json::Raw& data);

class Bus final : public Publisher {
 public:
  bool HasSubscribers(std::string_view event) const override;
  void Publish(std::string_view event, const json::Raw& data) override;

  void Add(const std::shared_ptr<Subscriber>& s);
  void Remove(const std::shared_ptr<Subscriber>& s);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

}  // namespace ipcsrv
