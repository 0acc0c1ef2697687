// The per-user system proxy: pointing the user's proxy at the service's local proxy while a proxy-mode connection is
// up, and giving the user's own values back, only while they are still ours.
//
// The user's values are saved in a marker file before the first change and only ever restored from there. Statuses
// post wishes, which one thread ("kvelo-sysproxy") applies; the shutdown paths apply on their own thread. Lock order:
// the apply lock, then the state lock; the state lock is never held while the system or files are touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/sysproxy/system.hpp"

namespace sysproxy {

// The bypass list of our own values.
inline constexpr std::string_view kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;"
    "172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";
inline constexpr std::string_view kMarkerName = "proxy-owned.json";

// A connected dial-up entry's own values before our first change of them.
struct EntryBefore {
  std::string name;
  Snapshot before;

  friend bool operator==(const EntryBefore&, const EntryBefore&) = default;
  static constexpr auto kJson =
      json::Record(json::Member("name", &EntryBefore::name), json::Member("before", &EntryBefore::before));
};

struct Marker {
  uint32_t v = 1;
  Snapshot ours;
  Snapshot before;
  // The dial-up entries that were connected when we set the proxy, each set to ours too; left out when none, so a
  // marker of a machine without them reads as it always did.
  std::vector<EntryBefore> entries;

  friend bool operator==(const Marker&, const Marker&) = default;
  static constexpr auto kJson =
      json::Record(json::Member("v", &Marker::v), json::Member("ours", &Marker::ours),
                   json::Member("before", &Marker::before), json::Optional("entries", &Marker::entries));
};

// What the program wants: the proxy set to an address "a.b.c.d:port", or the user's values back (no address).
struct Wish {
  std::optional<std::string> address;
  static Wish Restore() { return {}; }
  static Wish Set(std::string a) { return {std::move(a)}; }
  friend bool operator==(const Wish&, const Wish&) = default;
};

// Our own values for a local proxy address.
Snapshot Ours(std::string_view address);
// The values are ours: the proxy is on and its server is ours (white space around, ASCII case aside).
bool IsOurs(const Snapshot& current, std::string_view server);

// The marker: none when the file is missing or is not a complete marker; an error when it cannot be read.
Result<std::optional<Marker>> ReadMarker(const std::string& path);
Status WriteMarker(const std::string& path, const Marker& marker);

// Gives the user's values back from the marker, if they are still ours, and forgets the marker.
Status Restore(System& system, const std::string& markerPath);
// Brings the values to one wish.
Status Apply(System& system, const std::string& markerPath, const Wish& wish);

// One per process: the wishes of statuses and the thread that applies them.
class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRetryAfter = std::chrono::seconds(10);

  Proxy(System& system, std::string markerPath) : system_(system), markerPath_(std::move(markerPath)) {}

  // Records a status's wish and wakes the thread when it has something to do. Never waits for an application.
  void Request(const Wish& wish);
  // Gives the user's values back now, on the caller's thread. Sticky: later wishes are ignored for good.
  void Off(bool sticky);

  const std::string& markerPath() const { return markerPath_; }

 private:
  void loop();
  void record(const Wish& wish, const Status& result);

  System& system_;
  const std::string markerPath_;
  std::mutex applyMu_;  // held for the whole of every application
  std::mutex mu_;       // the state below
  std::condition_variable wake_;
  std::optional<Wish> wanted_, applied_, failed_;
  Clock::time_point failedAt_{};
  bool pending_ = false, sticky_ = false, threadStarted_ = false;
};

}  // namespace sysproxy
