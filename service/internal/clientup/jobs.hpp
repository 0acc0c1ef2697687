// Install jobs: the files the service and the runner exchange in the update folder, the start of a runner from the
// service's side, and the runner's entry with its checks and exit codes.
//
// The runner never runs from the install folder (the installer replaces the service program there while it works):
// it runs from a private copy in the folder `run`, checked byte for byte against the service program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "doctor/updcore/store.hpp"
#include "service/internal/clientup/records.hpp"
#include "service/internal/clientup/system.hpp"

namespace clientup {

inline constexpr std::string_view kJobFile = "job.json";
inline constexpr std::string_view kResultFile = "result.json";
inline constexpr std::string_view kWindowsFile = "windows.json";
inline constexpr std::string_view kRunLog = "last-run.log";
inline constexpr size_t kJobLimit = 256 * 1024;
inline constexpr int64_t kMaxInstallerSize = 64LL * 1024 * 1024;

// Exit codes of the runner.
enum Exit : int {
  kExitOK = 0,          // the new version is installed and answers
  kExitRefused = 2,     // nothing done, no result file
  kExitRolledBack = 3,  // the previous version is back and answers
  kExitBroken = 4,      // the roll-back failed; the guard task stays armed
  kExitUntouched = 5,   // ended before the service was stopped; nothing in the install folder changed
};

using ClientStore = doctor::updcore::Store<doctor::updcore::ClientManifest>;

std::string newJobID();
bool validJobID(std::string_view id);
base::Status checkJob(const Job& job);
base::Result<Job> ReadJob(const std::string& path);
base::Result<Result> readResult(const std::string& path);
base::Status removeIfThere(const std::string& path);
// The job's windows merged with those the service noted at its stop: one entry per session.
std::vector<Window> collectWindows(const std::string& dir, const Job& job);
// Merges lists into one window per session, in order of first appearance; visibility is or-ed.
std::vector<Window> mergeWindows(const std::vector<Window>& a, const std::vector<Window>& b);
void removeStale(const std::string& dir, const std::string& installDir, bool keepBackup);

base::Result<std::string> copyExeForRun(const std::string& dir, const std::string& exe, const std::string& id);
// Writes the job, copies the service program and starts the copy; the function waits for the runner's exit code.
base::Result<std::function<int()>> startJob(System& sys, doctor::updcore::StoreFiles& st, const Job& job,
                                            const std::string& exe);

// The run log: a private text file of Info lines and above.
struct RunLog {
  std::shared_ptr<base::LogSink> sink;
  std::function<void()> close;
};
RunLog openRunLog(const std::string& dir);

struct RunnerTiming;
// `update-run` and its arguments: the runner's entry.
int RunExecutor(const std::vector<std::string>& args);
int runExecutor(const std::shared_ptr<System>& sys, const std::string& jobPath, const RunnerTiming& t);

}  // namespace clientup
