// The two safeguards of every program the service starts: a reduced environment (only allowed variables and a
// fixed search path) and a job object that ends the child when its owner closes the job or ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "os/proc/proc.hpp"

namespace doctor::updcore {

// The environment for a child: the allowed entries of our own, spelled as they were, then a fresh PATH of the
// system folders, then the extras ("NAME=value"). A caller that wants another value for an allowed variable removes
// that entry itself.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);
// The same over a given environment, for the tests and the callers that hold one.
std::vector<std::string> childEnvOf(const std::vector<std::string>& own, const std::vector<std::string>& extra);

// A job that kills its processes when it is closed. One without a job is valid: its operations do nothing. Used by
// one owner: Kill and Close are never called at once from different tasks.
class ProcJob {
 public:
  ProcJob() = default;
  explicit ProcJob(proc::Job job) : job_(std::move(job)) {}

  bool valid() const { return job_.has_value(); }
  // Closes the job once; every process still in it ends.
  void Close() { job_.reset(); }
  // Ends every process in the job with exit code 1; the job stays open until Close.
  void Kill() {
    if (job_) static_cast<void>(job_->Terminate(1));
  }

 private:
  std::optional<proc::Job> job_;
};

// Puts a child that has just started into a job of its own. On failure the job is empty and the error is the
// system's error of the failed step.
base::Result<ProcJob> AttachJob(uint32_t pid);

}  // namespace doctor::updcore
