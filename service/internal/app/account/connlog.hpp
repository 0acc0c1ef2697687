// The core's side of the connection-log recording: the methods that start and stop a capture, the proxy core's
// restart with access logging switched on or off, and the hand-over of the lines to a report.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/report.hpp"
#include "core/ipc/status.hpp"
#include "service/internal/connlog/connlog.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

class Service;
class StateLock;

class ConnLogs {
 public:
  explicit ConnLogs(Service& core);
  ~ConnLogs();

  // Ends the journal's notices to this core: the journal outlives it, and a notice may come at any time.
  void Detach();

  ipc::ConnLogStartResult Start(const peer::Info* caller);
  ipc::ConnLogStopResult Stop(bool keep);
  // The supervisor's question at every turn: a reason to restart the core now, if any. `pending` is the session's
  // pending-change time, set here when the core should drop its access logging once traffic is idle.
  std::optional<std::string> Sync(bool runRecords, std::atomic<int64_t>& pending);

  struct Lines {
    ipc::ConnLog log;
    std::function<bool()> release;
  };
  // The lines for a report by this caller.
  std::optional<Lines> For(const peer::Info* caller);
  // The report with the lines went out.
  void Sent(const std::function<bool()>& release);
  // Stops the journal for an ended login; true when a capture was running or kept.
  bool StopForLogin(const char* line);

  void StatusLocked(const StateLock&, ipc::Status& s) const;

 private:
  void ended(connlog::End why);
  void off();

  // What the journal's end notice reaches: this component while it is attached.
  struct Alive {
    std::mutex mu;
    ConnLogs* self = nullptr;
  };

  Service& core_;
  std::shared_ptr<Alive> alive_;
};

}  // namespace app
