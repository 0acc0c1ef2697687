// The service's diagnostics reports: one run at a time, the running report and the last finished ones in memory,
// finished reports as files in the folder "reports", and the state of the long network test that the rest of the
// service consults to hold back its own traffic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/report.hpp"

namespace app {

inline constexpr size_t kReportsInMemory = 5;
inline constexpr size_t kReportFiles = 20;
inline constexpr size_t kLongSteps = 30;

// "r-" and 12 lower-case hexadecimal digits.
std::string newReportId();
bool isReportId(std::string_view id);

// One report; its outcome is set once, before done fires.
struct reportEntry {
  std::string id;
  base::Signal done;
  std::shared_ptr<const ipc::Report> rep;  // guarded by the store's lock until done fires
  std::optional<ipc::ErrorInfo> err;
  base::WallTime at{};
};
using entryPtr = std::shared_ptr<reportEntry>;

class reportStore {
 public:
  // dir: the folder of the saved reports; now: the wall clock.
  reportStore(std::string dir, std::function<base::WallTime()> now);

  struct began {
    entryPtr entry;         // none when another run is in progress
    std::string runningId;  // then: that run
    bool runningLong = false;
  };
  began begin(const std::string& id, bool longTest, bool vpnOff);
  // Drops an entry begun a moment ago, before anyone learned its id.
  void abort(const entryPtr& e);
  void setCancel(const std::string& id, std::function<void()> cancel);
  // Ends the running long test of that id; a short run cannot be cancelled.
  bool cancelRunning(const std::string& id);
  // Saves a report first, so that its file exists before a waiter wakes.
  void finish(const entryPtr& e, std::shared_ptr<const ipc::Report> rep, std::optional<ipc::ErrorInfo> err);
  void save(const ipc::Report& rep);
  bool longNow();
  // A diagnostics run (a long test among them) is marked running.
  bool runningNow();
  void longStep(const std::string& id, const std::string& step);
  void longProgress(const std::string& id, const ipc::LongProgress& p);
  ipc::DoctorCurrentResult current(const std::string& ack);
  // From memory only; none when it finished longer ago than maxAge.
  entryPtr recent(const std::string& id, base::Duration maxAge);
  // From memory, else from its file.
  entryPtr get(const std::string& id);

 private:
  struct longMark {
    std::string id;
    bool vpnOff = false;
    bool seen = false;
    std::vector<std::string> steps;
    std::optional<ipc::LongProgress> prog;
    base::WallTime progAt{};
  };
  void clearRunningLocked(const std::string& id);
  void pruneFiles();

  std::string dir_;
  std::function<base::WallTime()> now_;
  std::mutex mu_;  // a leaf lock: never held while publishing, writing files or calling out
  std::map<std::string, entryPtr> items_;
  std::vector<std::string> order_;
  std::string running_;
  bool runningLong_ = false;
  std::function<void()> cancel_;
  std::shared_ptr<longMark> lastLong_, prevLong_;
};

}  // namespace app
