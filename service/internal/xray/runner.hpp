// The proxy core's supervisor: starts xray.exe on a configuration file inside the service's job, reads and cleans
// everything it prints, counts repeated lines so that a noisy core cannot flood the log, hands access lines to the
// connection log, and stops it with bounded waits. Also the texts made of a core's exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "core/state/journal.hpp"
#include "os/proc/proc.hpp"

namespace xray {

// How a process ended: its exit code once waited for, or why waiting failed. Before the end, neither.
struct Exit {
  std::optional<uint32_t> code;
  std::optional<base::Error> failure;
  bool Ok() const { return !failure && code.value_or(0) == 0; }
};

// "0" for a clean exit, the code in decimal up to 65535, a Windows status as 0x%08X, or the failure's own text.
std::string ExitCode(const Exit& exit);
// The most telling of a dead core's last lines (a panic, then a start failure, then any failure), or empty.
std::string ExitSummary(std::span<const std::string> lines);

// The environment without the core's own variables (XRAY_*, V2RAY_*, in any case), which would change what it reads.
std::vector<std::string> CleanEnv(std::span<const std::string> env);

// One started core. Shared by its starter, its two output readers and its exit waiter.
class Proc {
 public:
  // Raised once, after both outputs were read to their end, the process was waited for and counts were flushed.
  const base::Signal& Done() const;
  // How it ended, once Done; an empty Exit before.
  Exit ExitErr() const;
  // Ends the process and waits for Done: 3 s (or the runner's StopTimeout), then a second kill and 5 s more.
  base::Status Stop();
  // The last n cleaned output lines, oldest first; all held when n is 0 or less or larger than what is held.
  std::vector<std::string> Tail(long n) const;
  uint32_t PID() const;

  struct State;
  explicit Proc(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

struct Runner {
  std::string Exe;       // the full path of xray.exe
  std::string AssetDir;  // geoip.dat and geosite.dat; empty means the folder of Exe
  // The service log; nothing is logged without one.
  std::shared_ptr<base::LogSink> Log;
  base::Duration StopTimeout{};  // the first wait of Stop; zero or less means 3 s
  // Receives every output line (cut to 4096 bytes) while the configuration writes access lines.
  std::function<void(std::string_view)> ConnLog;
  // When set, each core is recorded here just before it starts and marked done once it has ended, so that a core
  // left by a crash is ended at the next start.
  const state::Journal* Journal = nullptr;

  // Starts the core on a configuration file that is already written.
  base::Result<Proc> Start(const std::string& configPath) const;
};

// Ends every process whose image is exactly this core file (ignoring case), never the service's own process nor a
// program of the same name in another folder, and waits up to 5 s for each to end, so that whatever starts next does
// not meet it still holding the adapter, its ports or its files; gives how many were ended and every failure joined.
// The last resort of the start-up rollback, of a failed stop and of uninstall: it ends this service's own cores too.
// Each is opened through the calls, with the debug privilege; one of them that cannot be opened is a failure.
std::pair<size_t, base::Status> KillStale(const std::string& exePath,
                                          const proc::OpenCalls& opens = proc::SystemOpenCalls());
// One such core, opened to be ended: ends it and waits up to 5 s for its end. A terminate that is refused, as
// Windows refuses one for a process that is already ending, is no failure once the core ends within the wait.
base::Status EndStale(const proc::Opened& core);

}  // namespace xray
