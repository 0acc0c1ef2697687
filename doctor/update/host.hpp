// The doctor host: runs the doctor for its callers in the newest usable downloaded build and falls back to the
// installed one, and keeps the downloaded builds current through the update core (one attempt at a time, a short
// one before each diagnosis, a background loop, and a check after a run). Reports say which build made them, why a
// downloaded build was not used, and why an update failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "doctor/update/child.hpp"
#include "doctor/update/store.hpp"
#include "doctor/updcore/fetch.hpp"
#include "doctor/updcore/util.hpp"

namespace doctor::update {

using namespace std::chrono_literals;

// What one update attempt may spend: the wait for its turn and the manifest race each, and the download.
struct budget {
  Duration manifest{};
  Duration file{};
  bool all = false;  // the race waits for every mirror and path
};

struct timing {
  budget shortRun{5s, 45s, false};
  budget shortFresh{2s, 45s, false};
  budget after{5s, 45s, false};
  budget background{30s, 300s, true};
  Duration fresh = 6h;
  Duration everyMin = 4h, everyMax = 6h;
  Duration failRetry = 30min;
  Duration startMin = 30s, startMax = 2min;
  Duration mirrorStagger = 400ms, manifestGrace = 800ms, drain = 200ms;
  Duration tlsTimeout = 10s, headerTimeout = 15s;
  procTiming proc{.hello = 25s, .silence = 240s, .cancelWait = 45s, .exitWait = 3s, .stderrMax = 60};
  // The quiet time of a long test: a section measures for up to its budget without a word, 240 s for the longest,
  // and a transfer under way when that ends still has to finish.
  Duration longSilence = 360s;
  Duration normalLimit = 5min, longLimit = 22min;
  Duration downloadBase = 1h, downloadMax = 24h;
};

// The outcome of one update attempt.
struct Attempt {
  base::WallTime At{};
  bool Tried = false;       // the manifest race started
  bool ManifestOK = false;  // a manifest was fetched, verified and saved
  bool Interrupted = false;
  std::vector<updcore::MirrorResult> Mirrors;
  std::vector<updcore::MirrorResult> FileMirrors;
  int64_t Wanted = 0;  // the build the attempt wanted on disk
  bool FileOK = false;
  bool FilePaused = false;
  bool DirErr = false;

  bool healthy() const { return ManifestOK && (Wanted == 0 || FileOK); }
};

class Host final : public Runner {
 public:
  struct Config {
    std::string dir;  // the store folder; empty: no updates, the built-in runner only
    std::shared_ptr<Runner> builtin;
    std::shared_ptr<base::LogSink> log;  // none: discarded
    std::vector<std::string> keys;       // the two built-in public keys in Base64
    std::vector<std::string> mirrors;    // the built-in mirror bases; empty slots are skipped
    std::string version;                 // the program's own version, for a long test's environment
  };
  // Stops the program when a built-in key does not parse: the keys are constants of the build.
  static std::shared_ptr<Host> New(Config c);

  // Set before first use; tests replace them.
  std::optional<std::string> rootCAs;
  std::function<base::WallTime()> now = [] { return base::Clock::System().WallNow(); };
  std::string hostsFile = updcore::HostsFilePath();
  std::vector<std::string> extraEnv;
  timing t;
  bool supported = true;

  void SetPaths(std::function<std::vector<updcore::Path>()> paths);
  void SetOnChild(std::function<void(const std::string&)> hook);

  // The update loop; returns when the context ends.
  void Background(const base::Context& ctx);
  // A downloaded build newer than the one that made the last report, or 0.
  int64_t RetryAfter(const base::Context& ctx);

  Result<std::vector<ipc::FixResult>> Fix(const base::Context& ctx, const ipc::Report& report,
                                          const std::vector<std::string>& actions,
                                          const std::string& backupDir) override;
  Result<ipc::Report> Run(const base::Context& ctx, const Options& options) override;
  Status Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) override;

  // One update attempt; force: also while a run is going.
  Attempt refresh(const base::Context& ctx, budget b, bool force);
  // The build to run: the newest usable one that is verified on disk and not blocked.
  std::optional<Entry> candidate();
  store& st() { return *st_; }

 private:
  Host() = default;

  std::vector<updcore::Path> pathsNow();
  void remember(const Attempt& a);
  void clearFlight();
  void stopRefresh();
  void markHosts(std::vector<updcore::MirrorResult>& results) const;
  void tryDownload(const base::Context& ctx, budget b, const updcore::Fetcher<Manifest>& f,
                   const updcore::Fetcher<Manifest>::Got& got, const std::vector<std::string>& bases,
                   const std::vector<updcore::Path>& paths, Attempt& a);
  proc procFor(const Entry& e, Duration limit);
  Result<ipc::Report> canceled(const base::Context& ctx, base::WallTime start, const Options& o);
  void say(const std::string& text, const Options& o) const;
  budget shortBudget();
  void finish(ipc::Report& r, int64_t build, const std::optional<Attempt>& a, const std::string& fallback);
  void annotate(ipc::Report& r, const std::optional<Attempt>& a);
  bool freshOK();
  void warn(std::string_view message, std::initializer_list<base::Field> fields) const;
  void info(std::string_view message, std::initializer_list<base::Field> fields) const;

  std::shared_ptr<Runner> builtin_;
  std::shared_ptr<base::LogSink> log_;
  std::vector<updcore::PublicKey> keys_;
  std::vector<std::string> mirrors_;
  // The installed doctor's build and the one protocol spoken: what its hello announces, so only builds 2 and up of
  // that protocol are ever downloaded and run.
  int64_t builtinBuild_ = svcproto::Build();
  int64_t proto_ = svcproto::kProto;
  std::string version_;
  std::string dir_;
  std::unique_ptr<store> st_;

  std::mutex mu_;  // over paths_, onChild_, last_, lastRun_ and cancelFlight_
  std::function<std::vector<updcore::Path>()> paths_;
  std::function<void(const std::string&)> onChild_;
  std::optional<Attempt> last_;
  int64_t lastRun_ = 0;
  std::function<void()> cancelFlight_;
  base::Queue<bool> sem_{1};  // the turn of one update attempt
  std::atomic<int32_t> running_{0};
};

// Texts of the reports, apart for their tests.
std::string resultsText(const std::vector<updcore::MirrorResult>& results);
std::string hostsOK(const std::vector<updcore::MirrorResult>& results);
std::string mirrorsDetail(const std::vector<updcore::MirrorResult>& results);
std::string fallbackText(std::string_view reason);
// The finding of a failed update, from the mirrors' results and the repairs that the report offers.
ipc::Finding updateFinding(const ipc::Report& r, const std::vector<updcore::MirrorResult>& results);

}  // namespace doctor::update
