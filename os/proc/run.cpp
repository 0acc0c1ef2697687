// Running a program to its end: the input fed and both outputs drained at once, each on its own task.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "os/proc/proc.hpp"

namespace proc {

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kDrainWait = std::chrono::seconds(2);

// Reads a stream to its end, keeping at most `limit` bytes.
void drain(const base::Context& ctx, base::Stream& stream, size_t limit, std::string& kept, bool& truncated) {
  char chunk[16 * 1024];
  while (true) {
    auto n = stream.Read(ctx, chunk);
    if (!n) return;
    size_t room = limit - std::min(limit, kept.size());
    kept.append(chunk, std::min(room, *n));
    if (*n > room) truncated = true;
  }
}

}  // namespace

Result<Output> Run(const base::Context& ctx, Command command, const RunOptions& options) {
  command.in = command.out = command.err = Stdio::kPipe;
  std::optional<Job> own;
  Status refused = base::Ok();
  if (command.job == nullptr) {
    auto job = Job::Create();
    if (job) {
      own.emplace(std::move(*job));
      command.job = &*own;
      // A child that the system refuses its own job (no nested jobs) still ends with the run: it is killed below.
      command.jobRefused = &refused;
    } else {
      base::LogWarn("процесс запущен без задания", {{"program", command.program}, {"err", job.error().Message()}});
    }
  }
  auto process = Process::Start(command);
  if (!process) return base::Fail(process.error());
  if (!refused)
    base::LogWarn("процесс запущен без задания", {{"program", command.program}, {"err", refused.error().Message()}});

  // The streams are read and written under their own context, which ends once the child has, so that a grandchild
  // left holding a pipe cannot keep the run waiting.
  auto io = base::Context::Background().WithCancel();
  Output result;
  base::TaskGroup tasks;
  tasks.Go("stdin", [&] {
    if (!options.input.empty()) (void)process->Stdin()->Write(io, options.input);
    (void)process->Stdin()->CloseWrite();
  });
  tasks.Go("stdout", [&] { drain(io, *process->Stdout(), options.outputLimit, result.out, result.outTruncated); });
  tasks.Go("stderr", [&] { drain(io, *process->Stderr(), options.errorLimit, result.err, result.errTruncated); });

  auto code = process->Wait(ctx);
  if (!code) {
    (void)process->Kill(1);
    if (own) (void)own->Terminate(1);
    (void)process->Wait(base::Context::Background().WithTimeout(kKillWait));
  } else if (own) {
    (void)own->Terminate(*code);  // what the child left behind ends with it
  }
  // What the child wrote before it ended is still in the pipes: give the readers a moment to take it.
  if (!tasks.Wait(base::Context::Background().WithTimeout(kDrainWait))) io.Cancel();
  tasks.Wait();
  if (!code) {
    if (options.partial != nullptr) *options.partial = std::move(result);
    return base::Fail(code.error().Wrap(command.program));
  }
  result.exitCode = *code;
  return result;
}

std::string ExitCodeText(uint32_t code) {
  if (code <= 0xFFFF) return std::to_string(code);
  return fmt::format("0x{:08X}", code);
}

}  // namespace proc
