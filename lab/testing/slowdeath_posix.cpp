// The lag natively: a thread of the process is traced by one of ours, so that when the process is killed that thread
// stays a zombie until we reap it, and the process counts as ended (its descriptor readable, its parent told) only
// once its last thread is gone. Its files, sockets included, are closed at the kill all the same.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "lab/testing/slowdeath.hpp"

namespace labtest {
namespace {

// The process's first thread after its main one: the one it started first, which lives as long as it does.
pid_t firstOtherThread(pid_t pid) {
  pid_t first = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    if (tid != pid && (first == 0 || tid < first)) first = tid;
  }
  return first;
}

class Traced final : public SlowDeath {
 public:
  Traced(pid_t pid, std::chrono::milliseconds lag) : pid_(pid), lag_(lag) {}
  ~Traced() override {
    {
      std::lock_guard lock(mu_);
      over_ = true;
      // Until its thread is reaped the process is not, so its id still names it.
      if (holding_ && !reaped_) ::kill(pid_, SIGKILL);
    }
    cv_.notify_all();
    if (tracer_.joinable()) tracer_.join();
  }

  base::Status Begin() {
    std::promise<base::Status> attached;
    auto ready = attached.get_future();
    tracer_ = std::thread([this, &attached] { trace(attached); });
    return ready.get();
  }

 private:
  // Every request about a traced thread must come from the thread that traces it: this one does them all.
  void trace(std::promise<base::Status>& attached) {
    const pid_t tid = firstOtherThread(pid_);
    if (tid == 0) return attached.set_value(base::Fail("у процесса один поток"));
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      return attached.set_value(base::Fail("ptrace: " + std::string(std::strerror(errno))));
    }
    {
      std::lock_guard lock(mu_);
      holding_ = true;
    }
    attached.set_value(base::Ok());
    waitForEnd(tid);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, lag_, [this] { return over_; });
    int status = 0;
    while (::waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  // Until the thread has ended, without reaping it; the signals it stops for go on to it.
  static void waitForEnd(pid_t tid) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(tid), &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return;
      int status = 0;
      if (::waitpid(tid, &status, __WALL) < 0) return;
      const bool signalStop = WIFSTOPPED(status) && (status >> 16) == 0;
      ::ptrace(PTRACE_CONT, tid, nullptr, signalStop ? WSTOPSIG(status) : 0);
    }
  }

  const pid_t pid_;
  const std::chrono::milliseconds lag_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false, holding_ = false, reaped_ = false;
  std::thread tracer_;
};

}  // namespace

base::Result<std::unique_ptr<SlowDeath>> SlowDeath::Hold(uint32_t pid, std::chrono::milliseconds lag) {
  auto held = std::make_unique<Traced>(static_cast<pid_t>(pid), lag);
  if (auto began = held->Begin(); !began) return base::Fail(began.error());
  return std::unique_ptr<SlowDeath>(std::move(held));
}

}  // namespace labtest
