// The update runner's work once its entry has taken the lock and read a job: verify, back up, hold the firewall,
// arm the guard task, stop the service, install silently, check the new version, roll back on failure, write the
// result and relaunch the desktop windows.
//
// From the moment the service is stopped every way out puts a working client back: a failure rolls back, an
// unexpected failure is salvaged with a roll-back, and a roll-back that fails leaves the guard task armed so that
// the scheduler starts the service again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/jobs.hpp"
#include "service/internal/clientup/records.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup {

struct RunnerTiming {
  base::Duration installer = std::chrono::seconds(300);
  base::Duration verify = std::chrono::seconds(90);
  base::Duration stop = std::chrono::seconds(40);
  base::Duration start = std::chrono::seconds(30);
  base::Duration poll = std::chrono::seconds(1);
  base::Duration confirm = std::chrono::seconds(2);
  base::Duration handover = std::chrono::seconds(20);
  base::Duration guard = std::chrono::seconds(900);
  base::Duration query = std::chrono::seconds(5);  // each question to the service
};

// The installer's own space need beside the backup: three times its size plus this.
inline constexpr uint64_t kSpaceReserve = 64ULL * 1024 * 1024;

// The first problem of the installed files against components.json and the uninstall key; empty when none.
std::string installProblem(const std::string& installDir, const std::string& target, System& sys);
// The part of a version before the first "-".
std::string coreVersion(std::string_view version);

class Runner {
 public:
  Runner(std::shared_ptr<System> sys, std::string dir, Job job, RunnerTiming t, std::shared_ptr<base::LogSink> log,
         std::function<base::WallTime()> now, std::shared_ptr<ClientStore> st);

  // run, and the salvage when it fails unexpectedly; the exit code.
  int runGuarded();
  int run();
  int salvage();

 private:
  int finish(Result& r, int code);
  int rollback(Result& r);
  std::pair<int, std::string> install(const std::string& tmp);
  std::string verifyInstalled();
  std::string verify(const std::string& want);
  void handover();
  void windows();
  base::Status writeResult(const Result& r);
  Result begin() const;
  void releaseHold();

  void log(base::Level level, std::string_view message, std::initializer_list<base::Field> fields = {});
  std::string backupDir() const;
  std::string tmpDir() const;

  std::shared_ptr<System> sys_;
  std::string dir_;
  Job job_;
  RunnerTiming t_;
  std::shared_ptr<base::LogSink> log_;
  std::function<base::WallTime()> now_;
  std::shared_ptr<ClientStore> st_;
  bool serviceStopped_ = false;
  std::string previous_;
  bool previousKnown_ = false;
  std::optional<files::File> installer_;
  std::function<void()> hold_;
};

}  // namespace clientup
