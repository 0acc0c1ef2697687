// The client updater in the service: it checks the signed client manifest on its schedule, downloads and verifies
// the installer of a newer version inside the rollout, and installs it on request or by itself through a detached
// runner, which it watches; after a restart it settles the job the runner left behind.
//
// Locks: `mu_` guards the fields from `state_` to `runCtx_` and is held only while they are read or written, never
// while an Env callback, the store, the fetcher, the adapter or the logger is called or a file is written; `envMu_`
// only while the environment is copied; `applyMu_` serialises installation starts and is taken before `mu_`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "core/ipc/update.hpp"
#include "doctor/updcore/fetch.hpp"
#include "doctor/updcore/manifest.hpp"
#include "service/internal/clientup/jobs.hpp"
#include "service/internal/clientup/records.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup {

using namespace std::chrono_literals;

struct Timing {
  base::Duration startMin = 30s, startMax = 2min;
  base::Duration everyMin = 4h, everyMax = 6h;
  base::Duration failRetry = 30min;
  base::Duration manifest = 30s;
  base::Duration file = 20min;
  base::Duration autoEvery = 30s;
  base::Duration watchEvery = 2s;
  base::Duration watchMax = 15min;
  base::Duration manualDelay = 2500ms;
  base::Duration spawnGrace = 20s;
  base::Duration repairDelay = 5s;
  base::Duration windowsDelay = 5s;
  base::Duration restoreMax = 30min;
  base::Duration resultMax = 168h;
  base::Duration mirrorStagger = 400ms;
  base::Duration manifestGrace = 800ms;
  base::Duration drain = 200ms;
  base::Duration tlsTimeout = 10s;
  base::Duration headerTimeout = 15s;
  base::Duration downloadBase = 1h;
  base::Duration downloadMax = 24h;
};

// A connected control-channel caller.
struct Peer {
  uint32_t PID = 0;
  uint32_t Session = 0;
  std::string SID;
};

// The service's callbacks; each may be unbound.
struct Env {
  std::function<VPNState()> VPN;
  std::function<bool()> Busy;
  std::function<bool()> Quiet;
  std::function<std::vector<doctor::updcore::Path>()> Paths;
  std::function<bool()> Auto;
  std::function<base::Status(bool)> SetAuto;
  std::function<void(const ipc::UpdateStatus&)> Publish;
  std::function<std::vector<Peer>()> Peers;
};

// client-state.json.
struct ClientState {
  std::string installId;
  std::string readyVersion;
  int64_t readySince = 0;
  std::optional<ipc::UpdateResult> result;
  int64_t resultAt = 0;
  std::string restoreJob;
  std::string restoreVersion;

  static constexpr auto kJson = json::Record(
      json::Member("installId", &ClientState::installId), json::Optional("readyVersion", &ClientState::readyVersion),
      json::Optional("readySince", &ClientState::readySince), json::Optional("result", &ClientState::result),
      json::Optional("resultAt", &ClientState::resultAt), json::Optional("restoreJob", &ClientState::restoreJob),
      json::Optional("restoreVersion", &ClientState::restoreVersion));
};
inline constexpr std::string_view kClientStateFile = "client-state.json";

// What start-up found of an installation that has just ended.
struct StartupInfo {
  bool FromJob = false;
  VPNState VPN;
};

struct ErrorInfo {
  std::string code;
  std::string message;
};

// The inputs of the automatic-installation decision.
struct AutoInputs {
  bool autoOn = true;
  bool busy = false;
  bool justStarted = false;
  bool vpnOn = false;
  bool windowShown = false;
  base::Duration readyFor{};
  bool idleKnown = false;
  base::Duration idle{};
  int fails = 0;
  base::Duration sinceFail{};
};
struct AutoDecision {
  bool install = false;
  std::string why;
};
AutoDecision decideAuto(const AutoInputs& in);

// The user texts of a failed check, by the stages of the mirror results.
std::string checkFailedText(const std::vector<doctor::updcore::MirrorResult>& results);
std::string resultsText(const std::vector<doctor::updcore::MirrorResult>& results);
// The user's message for a failed outcome.
std::string resultMessage(const Result& r, bool runningIsTarget);

struct Options {
  std::string dir;      // the update folder
  std::string version;  // the running service's
  std::string exe;      // the service program, links resolved
  bool asService = false;
  std::vector<std::string> keys;     // the two built-in public keys, Base64
  std::vector<std::string> mirrors;  // the built-in mirror bases; empty entries are skipped
  std::shared_ptr<base::LogSink> log;
  // Tests put their own here.
  std::shared_ptr<System> sys;
  std::function<base::WallTime()> now;
  std::optional<Timing> timing;
  std::optional<std::string> rootCAs;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  // Stops with an exception when a built-in key does not parse: that is a defect of the build.
  static std::shared_ptr<Updater> New(const Options& o);

  void Bind(Env env);
  ipc::UpdateStatus Status();
  std::optional<ErrorInfo> Check(ipc::UpdateStatus* status);
  std::optional<ErrorInfo> SetAuto(bool on, ipc::UpdateStatus* status);
  bool IsWindow(uint32_t pid);
  void NoteWindow(uint32_t session, bool shown);
  void Ack(const std::string& id);
  std::optional<ErrorInfo> Apply(uint32_t session, bool known, ipc::UpdateStatus* status);
  StartupInfo Startup();
  void Shutdown();
  // The updater's life, until the context ends; waits for its own tasks before it returns.
  void Run(const base::Context& ctx);

  bool supported() const { return supported_; }
  // Waits for the updater's own tasks (installation starts, their watches, the reaping of runners); Run does so
  // before it returns.
  void Drain() { tasks_.Wait(); }

  // ---- package-private: the operations the loops, the install side and the tests share ----
  Env environment();
  bool autoOn();
  bool isQuiet();
  bool isBusy();
  void publish();
  void setState(const std::string& state, const std::string& text);
  std::vector<uint32_t> shownSessions();
  void loadClientState();
  void saveClientState();
  bool refresh(const base::Context& loopCtx);
  void fromDisk();
  std::optional<doctor::updcore::ClientEntry> pick(const doctor::updcore::ClientManifest& m);
  std::pair<int, int64_t> attemptsOf(const std::string& version);
  void markReady(const doctor::updcore::ClientEntry& e);
  void clearReady();
  void prune(const std::string& keep);
  // Makes a change of the check unless an installation has begun, under the lock that a start holds while it begins
  // one; false when one has, and the check then leaves everything alone.
  bool unlessInstalling(const std::function<void()>& change);
  std::vector<doctor::updcore::Path> paths();
  std::optional<ErrorInfo> start(bool manual, uint32_t session, bool visible);
  void autoTick();
  void autoLoop(const base::Context& ctx);
  std::vector<Window> windowsNow(bool manual, uint32_t session, bool visible);
  void watchRunner(const base::Context& ctx, base::Duration grace);
  void afterRunner(const base::Context& ctx);
  void finish(const Job& job, const Result& r);
  void interrupted(const Job& job);
  std::optional<Job> repairJob(const Job& job);
  bool installerOK(const Job& job);
  bool launchRepair(const Job& job);
  std::optional<Job> takeRepair();
  void returnLostWindows(const base::Context& ctx);
  void retryRestore();
  void setRestorePending(const std::string& job, const std::string& version);
  void removeStaleFiles();
  void restoreAfterFail(bool hadReady, const std::string& text);
  base::Context runContext();
  StartupInfo startupJob();

  ClientStore& store() { return st_; }
  System& sys() { return *sys_; }
  const Timing& timing() const { return t_; }
  std::string installDir() const { return installD_; }
  std::string stateWord();
  ClientState clientState();

 private:
  Updater() = default;
  ipc::UpdateStatus statusLocked(bool autoSetting);
  void log(base::Level level, std::string_view message, std::initializer_list<base::Field> fields = {});
  int64_t unixNow();
  void reap(std::function<int()> wait);
  std::optional<ErrorInfo> refuseNone();

  std::string dir_, version_, exe_, installD_;
  bool supported_ = false;
  std::shared_ptr<base::LogSink> log_;
  std::shared_ptr<System> sys_;
  ClientStore st_;
  std::vector<doctor::updcore::PublicKey> keys_;
  std::vector<std::string> mirrors_;
  std::optional<std::string> rootCAs_;
  std::function<base::WallTime()> now_;
  Timing t_;

  std::shared_mutex envMu_;
  Env env_;

  std::mutex mu_;
  std::string state_ = "idle";
  std::string errText_;
  std::optional<doctor::updcore::ClientEntry> ready_;
  std::optional<doctor::updcore::ClientEntry> waiting_;
  int attempts_ = 0;
  int64_t checked_ = 0;
  ClientState cs_;
  std::map<uint32_t, base::WallTime> shown_;
  bool watching_ = false;
  std::optional<Job> repair_;
  std::vector<Window> lost_;
  std::optional<base::WallTime> started_;
  std::optional<base::Context> runCtx_;
  base::Wake kick_;

  std::mutex applyMu_;
  base::TaskGroup tasks_;
};

}  // namespace clientup
