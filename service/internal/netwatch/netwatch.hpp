// The network change watcher: tells the core once per burst that the machine's network really changed.
//
// It listens to the system's notices of interfaces added or removed and of default routes added or removed, ignores
// the service's own adapters (the VPN's tunnel, other tunnels, loopback), gathers a burst and reports it once, a
// quiet delay after its last change. Own interfaces are remembered (at most 32) so that a known one costs no lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace netwatch {

using LUID = uint64_t;

inline constexpr auto kDefaultDelay = std::chrono::seconds(3);
inline constexpr size_t kRememberedMax = 32;
inline constexpr uint32_t kTypeSoftwareLoopback = 24;
inline constexpr uint32_t kTypeTunnel = 131;

struct Options {
  base::Duration Delay{};          // quiet time before a burst is reported; 3 s when zero or less
  std::function<LUID()> Ignore;    // always own: the running session's tunnel adapter, 0 when none
  std::string OwnName;             // the own adapter's name
  std::function<void()> OnChange;  // once per reported burst; without it nothing is watched
  base::Clock* Clock = nullptr;    // the system clock when not set
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // No report starts after it returns; the registrations are withdrawn.
  virtual void Stop() = 0;
};

base::Result<std::unique_ptr<Watcher>> Start(const Options& options);

// The system's identifier of an interface by its index, and by its GUID (an interface that is not there fails).
base::Result<LUID> InterfaceLUID(uint32_t index);
base::Result<LUID> LUIDByGUID(const std::array<uint8_t, 16>& guid);

// An interface's alias and type, as the system lists it; none when it cannot be read.
struct Row {
  std::string alias;
  uint32_t type = 0;
};
std::optional<Row> interfaceRow(LUID luid);

// The own adapter's name, equal or followed by a space and more (such as a number), without regard to case.
bool ownAlias(std::string_view alias, std::string_view own);

// Which interfaces are own.
class OwnFilter {
 public:
  OwnFilter(std::function<LUID()> ignore, std::function<bool(LUID)> isOwn, base::Clock& clock);
  // True when the interface is ignored. A remembered one stays own until it is pushed out.
  bool skip(LUID luid);
  void remember(LUID luid);
  size_t remembered() const;

 private:
  std::function<LUID()> ignore_;
  std::function<bool(LUID)> isOwn_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<LUID, base::TimePoint> seen_;
};

// Changes waiting for the end of a burst.
class ChangeGate {
 public:
  ChangeGate(OwnFilter& own, std::function<void()> onChange) : own_(own), onChange_(std::move(onChange)) {}
  // Accepts a change of an interface that is not own.
  bool event(LUID luid);
  // Reports the burst once when any of its interfaces is still not own.
  void fire();

 private:
  OwnFilter& own_;
  std::function<void()> onChange_;
  std::mutex mu_;
  std::set<LUID> pending_;
};

// Calls fire a delay after the last trigger. A timer that runs out checks, under the lock, that it is still the
// latest and that Stop has not come, so no call starts after Stop.
class Debouncer {
 public:
  Debouncer(base::Clock& clock, base::Duration delay, std::function<void()> fire);
  ~Debouncer();
  void Trigger();
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::function<void()> fire;
    std::optional<base::Clock::TimerId> timer;
    uint64_t generation = 0;
    bool stopped = false;
  };
  static void expired(const std::shared_ptr<State>& s, uint64_t generation);

  base::Clock& clock_;
  base::Duration delay_;
  std::shared_ptr<State> s_;  // shared with the pending timer, which may run out after this is gone
};

// The system's two notices, delivered as the LUID of a counted change; the registrations end with the object.
class Notices {
 public:
  virtual ~Notices() = default;
};
base::Result<std::unique_ptr<Notices>> listen(std::function<void(LUID)> onInterface, std::function<void(LUID)> onRoute);

bool isOwn(LUID luid, std::string_view ownName);

}  // namespace netwatch
