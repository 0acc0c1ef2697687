// The connection-log journal: the proxy core's access lines, masked and kept in memory for a limited capture, then
// for a keep period, for a report to support. Nothing of it is written to disk. Its lines are prepared and trimmed
// by the same rules as the report's upload, so that what it keeps is what the upload would keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/report.hpp"

namespace connlog {

// Why a capture ended, as the end notice receives it.
enum class End { kCaptureOver = 1, kOwnerLeft = 2, kKeepOver = 3 };

// The running or last capture.
struct Period {
  base::WallTime StartedAt, EndsAt;
};

// Lines that wait for a report after their capture ended.
struct KeptPeriod {
  base::WallTime StartedAt, StoppedAt, Until;
  ipc::ConnLogKept IPC() const;
};

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  struct Options {
    base::Clock* clock = nullptr;                         // the system clock when not set
    base::Duration checkEvery = std::chrono::seconds(1);  // the presence check's interval
  };
  static std::shared_ptr<Journal> New(Options options);
  ~Journal();

  struct Started {
    base::WallTime startedAt, endsAt;
    bool started = false;
  };
  // Starts a capture for `length`, whose lines are then kept for `keep`. While one runs nothing changes and its
  // times come back with started false. `owner` empty means any user; `here`, when given, must stay true while the
  // owner is at the machine; `onEnd` hears of the ends by time or by the owner's leaving, on a task of its own.
  Started Start(base::Duration length, base::Duration keep, std::string owner, std::function<bool()> here,
                std::function<void(End)> onEnd);
  // One output line of the core. Cheap when no capture runs.
  void Add(std::string_view line);
  // Ends a running capture now and keeps its lines; otherwise gives the kept period, if any, and false.
  std::pair<std::optional<KeptPeriod>, bool> Finish();
  // Discards a running or kept capture; false when there was neither. No end notice.
  bool Stop();
  void Close() { Stop(); }

  struct Taken {
    ipc::ConnLog log;
    // Discards the lines when they were kept at the time of Take and still are; true when it did.
    std::function<bool()> release;
  };
  // The lines for a report by this owner: nothing when idle, when the owner left, or for another owner.
  std::optional<Taken> Take(const std::string& owner);

  std::optional<KeptPeriod> Kept() const;
  std::optional<Period> State() const;
  bool On() const;
  size_t Len() const;

 private:
  explicit Journal(Options options);
  using Lock = std::unique_lock<std::mutex>;

  void discardLocked(const Lock&);
  void finishLocked(const Lock&);
  // Asks the presence check; false when the owner has left.
  bool presentLocked(const Lock&);
  void endWith(End why, uint64_t gen);
  void notify(std::function<void(End)> onEnd, End why);
  void armTimer(const Lock&, base::Duration after, End why);
  void armWatch(const Lock&);
  void onWatch(uint64_t gen);

  const Options options_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  bool on_ = false, kept_ = false;
  uint64_t gen_ = 0;
  Period state_{};
  KeptPeriod keptAt_{};
  std::string owner_;
  std::function<bool()> here_;
  std::function<void(End)> onEnd_;
  base::WallTime checked_{};
  std::vector<std::string> lines_;
  size_t size_ = 0;
  int64_t dropped_ = 0;
  base::Duration keep_{};
  std::optional<base::Clock::TimerId> timer_, watch_;
  base::TaskGroup notices_;
};

}  // namespace connlog
