// The job is never destroyed: its handle must live exactly as long as the process.
#include "service/internal/xray/job.hpp"

#include <mutex>

namespace xray {

base::Result<proc::Job*> ServiceJob() {
  static std::once_flag once;
  static base::Result<proc::Job*> job = base::Fail("no job yet");
  std::call_once(once, [] {
    auto made = proc::Job::Create();
    if (!made) {
      job = base::Fail(made.error());
      return;
    }
    job = new proc::Job(std::move(*made));
  });
  return job;
}

}  // namespace xray
