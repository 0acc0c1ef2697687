// Child processes, job objects and other processes.
//
// A child is created suspended, put into its job, and only then let run, so that not even its first instruction
// runs outside the job. It inherits exactly the handles of its standard streams (an explicit handle list), nothing
// else. A job kills every process in it, grandchildren included, when it is closed or when its owner dies.
//
// Natively a job is a process group held by a small keeper process: the keeper waits on a pipe from the job's owner
// and kills the whole group when the pipe ends, which it does when the job is closed or the owner dies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace proc {

using base::Result;
using base::Status;

// A set of processes that end together.
class Job {
 public:
  // A job that kills its processes when closed. With allowBreakaway, a process in it may start a child outside it
  // (Command::breakaway).
  static Result<Job> Create(bool allowBreakaway = false);
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  // Closing the job ends every process in it.
  ~Job();

  // Ends every process in the job now; the job stays usable. Natively the processes report exit code 1.
  Status Terminate(uint32_t exitCode);
  // Puts a running process into the job (Windows). Natively only children not yet past their start can join.
  Status Assign(uint32_t pid);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Job(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class Stdio { kNull, kPipe, kInherit };

struct Command {
  std::string program;                          // the full path of the executable
  std::vector<std::string> args;                // after the program
  std::optional<std::vector<std::string>> env;  // NAME=value entries; none inherits ours
  std::string dir;                              // the working folder; empty inherits ours
  bool hidden = true;                           // no window, no console (CREATE_NO_WINDOW, SW_HIDE)
  Stdio in = Stdio::kNull, out = Stdio::kNull, err = Stdio::kNull;
  Job* job = nullptr;      // started inside this job
  bool breakaway = false;  // leave the job this process is in (the job must allow it): for a runner that outlives us
  // Where the job refuses the child (a system without nested jobs, while we run in a job that lets nothing break
  // away), the child runs outside it and the refusal lands here; without this the start fails.
  Status* jobRefused = nullptr;
};

// A started child. Copies share it; the last one closes its handles, without ending the process.
class Process {
 public:
  static Result<Process> Start(const Command& command);

  uint32_t Pid() const;
  // The parent's ends of the piped streams; null when not piped.
  base::Stream* Stdin() const;
  base::Stream* Stdout() const;
  base::Stream* Stderr() const;

  // Waits for the exit and gives its code. When the context ends first, its error; the process goes on.
  Result<uint32_t> Wait(const base::Context& ctx) const;
  // The exit code once the process has ended.
  std::optional<uint32_t> ExitCode() const;
  // Ends the process with the code (TerminateProcess; natively SIGKILL, and the code is what Wait reports).
  Status Kill(uint32_t exitCode = 1) const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Running a short-lived program to its end.
struct Output {
  uint32_t exitCode = 0;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;
};
struct RunOptions {
  std::string input;             // written to the child's standard input, which is then closed
  size_t outputLimit = 1 << 20;  // bytes of standard output kept; the rest is read and dropped
  size_t errorLimit = 1 << 20;   // the same for the error output
  Output* partial = nullptr;     // when set, receives what was read also when the run fails (its exit code 0)
};

// Starts the command with its three streams piped, feeds the input while both outputs drain (so no pipe fills and
// blocks the child), and waits for the exit. Unless the command names a job, the child runs in a job of its own,
// which ends it and everything it started when the run ends. When the context ends first, the child is killed and
// the context's error returned. A non-zero exit code is no error.
Result<Output> Run(const base::Context& ctx, Command command, const RunOptions& options = {});

// Other processes.
struct Entry {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
  std::string name;  // the executable's file name ("kvelo-svc.exe")
};
// A snapshot of every process.
Result<std::vector<Entry>> List();
// The full path of a process's executable (QueryFullProcessImageName).
Result<std::string> ImagePath(uint32_t pid);
// Ends a process by id.
Status Terminate(uint32_t pid, uint32_t exitCode);
// Waits until a process by id has ended; at once when there is no such process.
Status WaitExit(const base::Context& ctx, uint32_t pid);

// A process opened by its id and from then on held by its handle (natively a process descriptor): once the id is
// free again another process can get it, while the handle still names the one that was opened.
class Opened {
 public:
  // With the rights to wait for the process and to end it.
  static Result<Opened> Open(uint32_t pid);
  // Ends the process with the code (natively SIGKILL).
  Status Terminate(uint32_t exitCode) const;
  // Waits until the process has ended; the context's error when it ends first.
  Status Wait(const base::Context& ctx) const;

 private:
  Opened() = default;
  std::shared_ptr<void> handle_;  // the HANDLE, or the descriptor, closed by the last copy
};

// What opening another process to end it asks of the system; a test gives its own and reads what was asked.
struct OpenCalls {
  // Enables a privilege of this process's token until the holder it gives is released (security::PrivilegeScope).
  std::function<std::shared_ptr<void>(std::string_view privilege)> enable;
  std::function<Result<Opened>(uint32_t pid)> open;  // Opened::Open
};
const OpenCalls& SystemOpenCalls();

// Opens another process to wait for it and end it, with the debug privilege enabled around the open: a process of
// the local system account lets administrators only query and wait for it, and ending it takes that privilege, which
// an elevated token holds switched off. Where the token lacks it, the open fails on its own.
Result<Opened> OpenToEnd(uint32_t pid, const OpenCalls& calls = SystemOpenCalls());

// Waits until a system object is signalled: a HANDLE on Windows, natively a descriptor that becomes readable. The
// context's error when it ends first; the system's when the wait itself fails, which never counts as signalled.
Status WaitSignalled(const base::Context& ctx, uintptr_t object);

// Starts a program as administrator through the system's consent prompt (the verb "runas"), its parameters already
// quoted, in the folder (empty: the current one), the prompt owned by the window `owner` (0: none). With `wait` it
// waits for the program's end and gives its exit code, else 0 once the program started. A declined prompt is an
// error of kind kCanceled; another refusal carries the system's code. Windows only; elsewhere kUnsupported.
Result<int> RunElevated(const std::string& program, const std::string& parameters, const std::string& folder,
                        uintptr_t owner, bool wait);

// Text for an exit code: decimal up to 65535, a Windows status such as 0xC0000005 in hexadecimal.
std::string ExitCodeText(uint32_t code);

}  // namespace proc
