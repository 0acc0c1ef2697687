// The games tunnel manager: one run of the games channel, that is the bridge and one tunnel for each games server
// of the backend's configuration (at most 8). It keeps the tunnel set in step with new configurations, answers the
// bridge which path a new flow takes, and once a second checks every tunnel and chooses the selected one.
//
// Locks, in this order: updMu_ (Update), checkMu_ (one check cycle at a time), mu_ (every field, held briefly).
// No device, socket or bridge work happens under mu_, except counting the bridge's flows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "core/clientapi/awg.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/health.hpp"
#include "service/internal/awg/status.hpp"
#include "service/internal/awg/tunnel.hpp"

namespace awg {

// The bridge is already running, or not running: the owners of the channel tell these from real failures.
inline constexpr base::ErrorKind ErrRunning{"awg: мост уже запущен"};
inline constexpr base::ErrorKind ErrNotRunning{"awg: мост не запущен"};

class Manager {
 public:
  struct Options {
    Loop* loop = nullptr;  // required: the loop of the process's tunnels
    ListenFunc listen;     // opens a tunnel's outer socket; absent: plain sockets
    // With the sockets pinned to the physical adapter: the finder of that adapter, by which a down tunnel whose
    // socket no longer fits it is rebound instead of kicked. Absent: the sockets are not pinned.
    std::function<base::Result<directdial::Iface>()> physical;
    PathPtr fallback;
    std::function<void(bool up)> OnUp;  // told whenever the existence of a selection changed
    std::function<void()> OnPick;       // told when the selected tunnel changed
    base::Duration checkEvery = std::chrono::seconds(1);
    limits lim;
    Tuning tuning;
  };

  Manager() = default;
  ~Manager() { Stop(); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the bridge and the tunnels of the configuration (none: the bridge runs on the fallback alone).
  base::Status Start(const base::Context& ctx, const clientapi::AWGConfig* config, std::shared_ptr<const Key> key,
                     Options options);
  // Replaces the tunnel set: unchanged tunnels stay, changed ones are replaced, removed ones that still carry flows
  // drain. No configuration drops every tunnel; the bridge goes on.
  base::Status Update(const clientapi::AWGConfig* config, std::shared_ptr<const Key> key);
  void Stop();

  Status status();
  // The bridge's address and login, and whether the manager runs.
  std::pair<Proxy, bool> proxy();
  void SetFallback(PathPtr path);
  void SetPrefer(std::string id);
  void Rebind();
  std::map<std::string, base::Duration> MeasureRTT(const base::Context& ctx);

  // One check cycle now (the task runs one every checkEvery).
  void check();

 private:
  struct Entry {
    clientapi::AWGServer srv;
    std::shared_ptr<tunnel> tun;
    std::string name;
    entry h;  // what the rules judge
    liveness live;
    tunnelStats last;  // the last statistics reading; zero when it failed
    std::optional<base::TimePoint> downAt, drainAt, lastKick, lastRTT;
    bool dropDue = false;
    std::string dropWhy;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Penalties by server id, with the time each was set.
  using Penalties = std::map<std::string, std::pair<double, base::TimePoint>>;
  // The loop and the socket opener of a run, copied under mu_ for work done without it.
  struct RunParts {
    Loop* loop = nullptr;
    ListenFunc listen;
    std::function<base::Result<directdial::Iface>()> physical;
  };
  base::Result<std::vector<EntryPtr>> startEntries(const RunParts& run,
                                                   const std::vector<clientapi::AWGServer>& servers, const Key& key,
                                                   const std::map<std::string, EntryPtr>& reuse, const Penalties& mem);
  std::pair<PathPtr, pathKind> pick();
  // The tunnel's socket is not on the physical adapter of now, or has none though one exists, or the reverse.
  static bool adapterChanged(const RunParts& run, const tunnel& t);
  bool keep(const PathPtr& path, pathKind kind);
  int flowsOn(const std::shared_ptr<tunnel>& t);
  std::vector<entry*> viewLocked() const;
  void chooseLocked(base::TimePoint now);
  void loop(const base::Context& ctx);
  void shutdown();
  void notify(bool hadSel, const Entry* oldSel);
  // The summary line, every sumEvery while new flows start.
  void logSummary(base::TimePoint now, base::Duration every);

  std::mutex updMu_, checkMu_, mu_;
  int st_ = 0;  // 0 stopped, 1 running, 2 stopping
  uint64_t gen_ = 0;
  Options o_;
  // Shared with the work of an update or a check cycle that runs without mu_: a stop clears it while they may still
  // be closing flows on it.
  std::shared_ptr<server> srv_;
  std::vector<EntryPtr> tuns_;
  Entry* sel_ = nullptr;
  std::shared_ptr<const Key> key_;
  Proxy proxy_;
  Choice choice_;  // kept across runs: the preference and the last selected id
  std::optional<base::TimePoint> rebindAt_;
  std::optional<base::TimePoint> lastSum_;  // the run's last summary; none before its first
  uint64_t sumSeen_ = 0;                    // the flows started by then
  Penalties mem_;                           // for the process's life
  base::Context runCtx_ = base::Context::Background();
  std::unique_ptr<base::TaskGroup> tasks_;
  base::Signal done_;  // fired when the run's check task has shut the run down
};

}  // namespace awg
