// The doctor program as a child process in service mode, seen from its parent: the start inside a job that ends it,
// the hello, the job line and the command lines on its input, the message lines on its output, the timers that
// decide that a child is dead or stuck, and the failure record that says why a run gave no result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "doctor/update/inproc.hpp"
#include "os/files/files.hpp"

namespace doctor::update {

using base::Duration;
using base::Result;
using base::Status;

// The run options of one diagnosis, with what only a runner of children reads: the long test's progress and the
// signal that ends a run at once, without asking the child.
struct Options : collect::Options {
  std::function<void(const svcproto::LongStep&)> LongStep;
  std::optional<base::Signal> KillNow;

  // Only an in-process runner reads these (the reduced flavour); a child never gets them, nor the ServerCheck of the
  // run options.
  LongCoreFunc LongCore;
  std::string LongNet;                               // "wifi" or "cellular" when the long test starts
  std::function<std::function<void()>()> KeepAwake;  // holds the device awake; gives the release
  std::function<bool()> ForeignVPNOn;                // another app's VPN carries the traffic
};

// The run part of a job: the plain fields of the options and the own VPN's state at this moment.
svcproto::SvcRun RunOf(const Options& options);

// The three doctor jobs.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::vector<ipc::FixResult>> Fix(const base::Context& ctx, const ipc::Report& report,
                                                  const std::vector<std::string>& actions,
                                                  const std::string& backupDir) = 0;
  virtual Result<ipc::Report> Run(const base::Context& ctx, const Options& options) = 0;
  virtual Status Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) = 0;
};

// The program file of the installed doctor is missing or is a folder.
extern const base::ErrorKind kMissing;
// Security software or a policy refused the start.
extern const base::ErrorKind kBlocked;
base::Error ErrMissing();
base::Error ErrBlocked();

// Why a child run failed. Reason is one of the ten words below.
struct failure {
  std::string Reason;
  bool JobSent = false;
  std::string Message;  // for "no_report": the child's error text, masked

  // The error a caller of the runner sees.
  base::Error asError(const base::Context& ctx) const;
};

inline constexpr std::string_view kVerifyFailed = "verify_failed", kStartBlocked = "start_blocked",
                                  kStartFailed = "start_failed", kHelloTimeout = "hello_timeout",
                                  kWrongVersion = "wrong_version", kHung = "hung", kBadOutput = "bad_output",
                                  kCrashed = "crashed", kNoReport = "no_report", kCanceled = "canceled";

// The timers of one exchange; a hello of zero selects the defaults of the installed doctor.
struct procTiming {
  Duration hello{};
  Duration silence{};  // quiet time allowed between messages once the job is sent; zero: no limit
  Duration limit{};    // whole exchange; zero: no limit
  Duration cancelWait{};
  Duration exitWait{};
  int stderrMax = 0;
  std::function<base::TimePoint()> now;  // none: the system clock
};
procTiming defaultTiming();
// How long a repair or its undo, once told to stop, may take to end before it is ended: the service's stop waits
// for it within its own limit of 20 s, and the repair's journal holds what an undo needs after every step.
inline constexpr Duration kRepairCancelWait = std::chrono::seconds(8);

// The elapsed-time source of one exchange: a sleep of the machine, or a clock jump, counts as one tick.
struct awakeClock {
  std::function<base::TimePoint()> now;
  Duration period;
  base::TimePoint last;

  Duration tick();
};
// 1 s, lowered to a tenth of each timer in use, never below 5 ms.
Duration tickPeriod(const procTiming& t);

// One child run; a plain value, copied into each call.
struct proc {
  std::string path;
  std::string dir;
  int64_t wantBuild = 0;  // 0 accepts any build
  // Verifies the program file just before the start and returns it open, so it cannot be swapped meanwhile.
  std::function<Result<files::File>()> prepare;
  std::vector<std::string> extraEnv;
  procTiming t;
  std::function<void(const std::string&)> onChild;  // told each started child's path, and "" when it is gone

  // The whole life of one child: start, hello, job, messages up to one of the final types, teardown. Options only
  // for a run: they bring the callbacks, the VPN poll and the kill signal.
  std::pair<std::optional<svcproto::SvcMsg>, std::optional<failure>> exchange(const base::Context& ctx,
                                                                              const Options* options,
                                                                              const std::vector<std::string>& finals,
                                                                              const svcproto::SvcJob& job) const;
  // Logs the first lines of the child's error output, masked, and drains the rest until it ends or ctx does.
  void logStderr(const base::Context& ctx, base::Stream& err) const;
};

std::pair<std::optional<ipc::Report>, std::optional<failure>> doRun(const base::Context& ctx, const proc& p,
                                                                    const Options& options);
std::pair<std::optional<std::vector<ipc::FixResult>>, std::optional<failure>> doFix(
    const base::Context& ctx, const ipc::Report& report, const std::vector<std::string>& actions,
    const std::string& backupDir, proc p);
std::optional<failure> doUndo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir, proc p);

// A report fit to be shown: a summary, and an id and a title on every finding and check.
bool checkReport(const ipc::Report* report);

// The installed doctor beside the service program: the built-in runner.
class Process final : public Runner {
 public:
  std::string Path;
  std::function<void(const std::string&)> OnChild;
  procTiming t;
  std::vector<std::string> extraEnv;

  Result<std::vector<ipc::FixResult>> Fix(const base::Context& ctx, const ipc::Report& report,
                                          const std::vector<std::string>& actions,
                                          const std::string& backupDir) override;
  Result<ipc::Report> Run(const base::Context& ctx, const Options& options) override;
  Status Undo(const base::Context& ctx, const std::string& fixId, const std::string& backupDir) override;

  bool installed() const;
  struct proc proc() const;
};

// The installed doctor of a service program at the given path, with the service's timers.
std::shared_ptr<Process> InstalledDoctor(const std::string& servicePath);

// Reading the child's output.
inline constexpr size_t kLineMax = 16 * 1024 * 1024;  // line feed counted
extern const base::ErrorKind kLineTooLong;

// Reads one line of at most max bytes (its line feed counted) through the buffer, without the line feed. End of
// input, also after a last line without a line feed, is kEof.
Result<std::string> readLine(const base::Context& ctx, base::Stream& in, std::string& buffer, size_t max);

// Whether a start error means that security software or a policy refused the start.
bool startBlocked(const base::Error& e);

}  // namespace doctor::update
