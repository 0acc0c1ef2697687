// Processes on the native target: posix_spawn into a process group that a keeper process holds for the job, pidfd
// waits that a context can interrupt, and /proc for the other processes.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/syserr.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "os/handle/handle.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/proc.hpp"

namespace proc {

namespace {

using base::win::kInvalidParameter;
using handle::Fd;

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kAbortCode = 3;  // what abort() leaves on Windows

Fd pidfdOf(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace

Status WaitSignalled(const base::Context& ctx, uintptr_t object) {
  const int fd = static_cast<int>(object);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::SystemError("eventfd", base::FromErrno(errno)));
  auto sub = ctx.OnCancel([w = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w, &one, sizeof(one));
  });
  pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  int rc;
  while ((rc = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return base::Fail(base::SystemError("poll", base::FromErrno(errno)));
  if (p[0].revents & POLLNVAL) return base::Fail(base::SystemError("poll", base::FromErrno(EBADF)));
  if (p[0].revents != 0) return base::Ok();
  if (ctx.Ended()) return ctx.Err();
  return base::Fail(base::SystemError("poll", base::FromErrno(EIO)));
}

namespace {

base::Error spawnError(int rc, const std::string& program) {
  return base::SystemError("CreateProcess", base::FromErrno(rc)).Wrap(program);
}

}  // namespace

// ---- Job ----

struct Job::Impl {
  std::mutex mu;
  pid_t keeper = 0;  // also the process group of the job
  Fd lifeline;       // the keeper lives while this end is open

  // Starts the keeper when there is none. It leads the job's process group, closes everything it inherited but the
  // lifeline, waits for the lifeline to end and then kills the group, itself included. Only async-signal-safe calls
  // run between fork and the end.
  Status ensureKeeperLocked() {
    if (keeper != 0) return base::Ok();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::LastSystemError("CreateJobObject"));
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Fail(base::LastSystemError("CreateJobObject"));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      if (fds[0] != 3) ::dup2(fds[0], 3);
      ::close(0);
      ::close(1);
      ::close(2);
      ::close_range(4, ~0U, 0);
      char c;
      while (true) {
        ssize_t n = ::read(3, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(0, SIGKILL);
      ::_exit(0);
    }
    ::close(fds[0]);
    ::setpgid(pid, pid);  // also here, so that the group exists before the first child joins it
    keeper = pid;
    lifeline = Fd(fds[1]);
    return base::Ok();
  }

  void killGroupLocked() {
    if (keeper == 0) return;
    ::kill(-keeper, SIGKILL);
    lifeline.Reset();
    ::waitpid(keeper, nullptr, 0);
    keeper = 0;
  }

  ~Impl() {
    std::lock_guard lock(mu);
    killGroupLocked();
  }
};

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

// A new session always leaves the group, so breakaway needs no permission here.
Result<Job> Job::Create(bool) {
  auto impl = std::make_unique<Impl>();
  std::lock_guard lock(impl->mu);
  if (auto st = impl->ensureKeeperLocked(); !st) return base::Fail(st.error());
  return Job(std::move(impl));
}

Status Job::Terminate(uint32_t) {
  std::lock_guard lock(impl_->mu);
  impl_->killGroupLocked();
  return base::Ok();
}

Status Job::Assign(uint32_t pid) {
  std::lock_guard lock(impl_->mu);
  if (auto st = impl_->ensureKeeperLocked(); !st) return st;
  if (::setpgid(static_cast<pid_t>(pid), impl_->keeper) != 0) {
    return base::Fail(base::LastSystemError("AssignProcessToJobObject"));
  }
  return base::Ok();
}

// ---- Process ----

struct Process::State {
  pid_t pid = 0;
  base::StreamPtr in, out, err;
  Fd pidfd;
  std::mutex mu;
  std::optional<uint32_t> exit;
  std::optional<uint32_t> killCode;

  // Reaps the child if it has ended; true when its code is known.
  bool reapLocked(int flags) {
    if (exit) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    if (WIFEXITED(status)) {
      exit = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (killCode) {
      exit = *killCode;
    } else {
      int sig = WTERMSIG(status);
      exit = sig == SIGSEGV || sig == SIGBUS ? kAccessViolation : sig == SIGABRT ? kAbortCode : 1;
    }
    return true;
  }

  ~State() {
    // A child that is never waited for must not stay a zombie: reap it in passing if it has ended.
    std::lock_guard lock(mu);
    reapLocked(WNOHANG);
  }
};

Result<Process> Process::Start(const Command& c) {
  auto s = std::make_shared<State>();
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  std::vector<Fd> childEnds;
  auto wire = [&](Stdio how, int target, pipes::ChildSide side, base::StreamPtr& parent) -> Status {
    if (how == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (how == Stdio::kPipe) {
      auto p = pipes::ForChild(side);
      if (!p) return base::Fail(p.error());
      parent = std::move(p->parent);
      posix_spawn_file_actions_adddup2(&fa, p->childFd.get(), target);
      childEnds.push_back(std::move(p->childFd));
    }
    return base::Ok();
  };
  if (auto st = wire(c.in, 0, pipes::ChildSide::kReads, s->in); !st) return base::Fail(st.error());
  if (auto st = wire(c.out, 1, pipes::ChildSide::kWrites, s->out); !st) return base::Fail(st.error());
  if (auto st = wire(c.err, 2, pipes::ChildSide::kWrites, s->err); !st) return base::Fail(st.error());
  if (!c.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());

  // The child starts with default signal handling (this process ignores SIGPIPE) and nothing blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (c.breakaway) flags |= POSIX_SPAWN_SETSID;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (c.env) {
    for (const auto& e : *c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  // The job's lock is held across the spawn, so that its group cannot end between joining and starting.
  std::unique_lock<std::mutex> jobLock;
  if (c.job != nullptr && !c.breakaway) {
    auto& job = c.job->impl();
    jobLock = std::unique_lock(job.mu);
    if (auto st = job.ensureKeeperLocked(); !st) return base::Fail(st.error());
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, job.keeper);
  }
  posix_spawnattr_setflags(&attr, flags);
  int rc = ::posix_spawn(&s->pid, c.program.c_str(), &fa, &attr, argv.data(), c.env ? envp.data() : environ);
  if (rc != 0) return base::Fail(spawnError(rc, c.program));
  s->pidfd = pidfdOf(s->pid);
  return Process(std::move(s));
}

uint32_t Process::Pid() const { return static_cast<uint32_t>(s_->pid); }
base::Stream* Process::Stdin() const { return s_->in.get(); }
base::Stream* Process::Stdout() const { return s_->out.get(); }
base::Stream* Process::Stderr() const { return s_->err.get(); }

Result<uint32_t> Process::Wait(const base::Context& ctx) const {
  while (true) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->reapLocked(WNOHANG)) return *s_->exit;
    }
    if (ctx.Ended()) return base::Fail(ctx.Err().error());
    if (s_->pidfd) {
      if (auto w = WaitSignalled(ctx, static_cast<uintptr_t>(s_->pidfd.get())); !w && !ctx.Ended())
        return base::Fail(w.error());
    } else if (auto st = ctx.Sleep(std::chrono::milliseconds(10)); !st) {
      return base::Fail(st.error());
    }
  }
}

std::optional<uint32_t> Process::ExitCode() const {
  std::lock_guard lock(s_->mu);
  s_->reapLocked(WNOHANG);
  return s_->exit;
}

Status Process::Kill(uint32_t exitCode) const {
  std::lock_guard lock(s_->mu);
  if (s_->exit) return base::Ok();
  if (!s_->killCode) s_->killCode = exitCode;
  if (::kill(s_->pid, SIGKILL) != 0) return base::Fail(base::LastSystemError("TerminateProcess"));
  return base::Ok();
}

// ---- Other processes ----

namespace {
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

Result<std::vector<Entry>> List() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::Fail(base::LastSystemError("CreateToolhelp32Snapshot"));
  std::vector<Entry> out;
  while (auto* d = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    if (end == d->d_name || *end != 0) continue;
    std::ifstream stat("/proc/" + std::string(d->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, so it ends at the last ')'.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Entry e;
    e.pid = static_cast<uint32_t>(pid);
    e.name = line.substr(open + 1, close - open - 1);
    auto after = text::Fields(std::string_view(line).substr(close + 1));  // state ppid ...
    e.parentPid = after.size() > 1 ? text::ParseUint<uint32_t>(after[1]).value_or(0) : 0;
    // The executable's own name, as Windows lists it; the kernel's short name when the link cannot be read.
    auto exe = readLink("/proc/" + std::string(d->d_name) + "/exe");
    if (auto slash = exe.rfind('/'); slash != std::string::npos) e.name = exe.substr(slash + 1);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

Result<std::string> ImagePath(uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  if (::access(base.c_str(), F_OK) != 0) return base::Fail(base::SystemError("OpenProcess", kInvalidParameter));
  auto exe = readLink(base + "/exe");
  if (exe.empty()) return base::Fail(base::LastSystemError("QueryFullProcessImageName"));
  return exe;
}

Status Terminate(uint32_t pid, uint32_t) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    if (errno == ESRCH) return base::Fail(base::SystemError("OpenProcess", kInvalidParameter));
    return base::Fail(base::LastSystemError("TerminateProcess"));
  }
  return base::Ok();
}

Result<Opened> Opened::Open(uint32_t pid) {
  Fd fd = pidfdOf(static_cast<pid_t>(pid));
  if (!fd) return base::Fail(base::SystemError("OpenProcess", kInvalidParameter));
  Opened o;
  o.handle_ = std::shared_ptr<void>(new Fd(std::move(fd)), [](void* p) { delete static_cast<Fd*>(p); });
  return o;
}

Status Opened::Terminate(uint32_t) const {
  int fd = static_cast<Fd*>(handle_.get())->get();
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    return base::Fail(base::LastSystemError("TerminateProcess"));
  }
  return base::Ok();
}

Status Opened::Wait(const base::Context& ctx) const {
  return WaitSignalled(ctx, static_cast<uintptr_t>(static_cast<Fd*>(handle_.get())->get()));
}

Status WaitExit(const base::Context& ctx, uint32_t pid) {
  Fd fd = pidfdOf(static_cast<pid_t>(pid));
  if (!fd) return base::Ok();  // no such process
  // The descriptor becomes readable when the process ends, whether or not its parent has reaped it.
  return WaitSignalled(ctx, static_cast<uintptr_t>(fd.get()));
}

Result<int> RunElevated(const std::string&, const std::string&, const std::string&, uintptr_t, bool) {
  return base::Fail("запуск с правами администратора есть только в Windows", base::errc::kUnsupported);
}

}  // namespace proc
