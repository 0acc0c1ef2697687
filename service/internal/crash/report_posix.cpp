// The fatal report on the native target: terminate and the fatal signals write the crashing thread's frames.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/syserr.hpp"
#include "service/internal/crash/report.hpp"

namespace crash::report {

namespace {

// SIGABRT is here so that a plain abort() leaves a report too. After onTerminate it arrives as
// well, but the report is then already written.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// -1 means no file is being written: put then reaches standard error alone, and Remove does
// nothing.
std::atomic<int> fileFd{-1};
// Set by the first report and cleared just by Install, so later crashes, also those on other
// threads, add nothing.
std::atomic<bool> writing{false};
std::terminate_handler oldTerminate = nullptr;
// Holds the earlier action for the signal at the same index in kSignals.
struct sigaction oldActions[std::size(kSignals)];

void put(const char* s, size_t n) {
  (void)!::write(STDERR_FILENO, s, n);
  int fd = fileFd.load();
  if (fd >= 0) (void)!::write(fd, s, n);
}
void put(const char* s) { put(s, std::strlen(s)); }

// Returns a pointer into the given path, so nothing is allocated while the process is dying.
const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != 0; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

// The headline, then the crashing thread's frames: the symbol (or module and offset), and the module and offset.
void writeReport(const char* headline, int skip) {
  if (writing.exchange(true)) return;  // a fault while reporting must not report again
  put(headline);
  char line[1024];
  std::snprintf(line, sizeof line, "\n\nthread %ld [crashed]:\n", static_cast<long>(::syscall(SYS_gettid)));
  put(line);
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // frames[0] is this function and frames[1] its handler; a skip of 2 starts beyond both.
  for (int i = skip; i < n; ++i) {
    Dl_info info{};
    const char* module = "?";
    uintptr_t offset = reinterpret_cast<uintptr_t>(frames[i]);
    if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      module = info.dli_fname;
      // Turns the address into one relative to where the module was loaded: 0x7f0000001a2b with
      // base 0x7f0000000000 gives 0x1a2b. If no module is found, the full address stays, with "?"
      // as the module.
      offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    if (info.dli_sname != nullptr) {
      std::snprintf(line, sizeof line, "%s\n\t%s+0x%lx\n", info.dli_sname, module, static_cast<unsigned long>(offset));
    } else {
      std::snprintf(line, sizeof line, "%s+0x%lx\n\t%s+0x%lx\n", baseName(module), static_cast<unsigned long>(offset),
                    module, static_cast<unsigned long>(offset));
    }
    put(line);
  }
  put("\n");
  // Pushes the report to the disk before the process ends.
  if (int fd = fileFd.load(); fd >= 0) ::fsync(fd);
}

// A segmentation fault gives "fatal error: signal 11 (SEGV)". The signal raised at the end stays
// blocked until this handler returns, then ends the process, so the parent process sees the real
// cause.
void onSignal(int sig) {
  char headline[96];
  std::snprintf(headline, sizeof headline, "fatal error: signal %d (%s)", sig, sigabbrev_np(sig));
  writeReport(headline, 2);
  ::raise(sig);  // the handler was reset on entry: the default action ends the process
}

void onTerminate() {
  char headline[512] = "fatal error: terminate without an active exception";
  if (auto current = std::current_exception()) {
    try {
      // Rethrowing is the way to reach the exception's type and its text.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::snprintf(headline, sizeof headline, "fatal error: unhandled exception: %s", e.what());
    } catch (...) {
      std::snprintf(headline, sizeof headline, "fatal error: unhandled exception of unknown type");
    }
    // The headline has to stay one line, because the report is read line by line.
    for (char* p = headline; *p != 0; ++p)
      if (*p == '\n' || *p == '\r') *p = ' ';
  }
  writeReport(headline, 2);
  std::abort();
}

}  // namespace

base::Status Install(const files::File& file) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &oldActions[i]) != 0) {
      auto err = base::LastSystemError("sigaction");
      // Undoes a partial installation: a failure at index 2 puts back 0 and 1. fileFd is still -1
      // then, so a later Remove changes nothing.
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &oldActions[j], nullptr);
      return base::Fail(err);
    }
  }
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  writing = false;
  // The descriptor is borrowed; the file object still owns it.
  fileFd = file.NativeFd();
  oldTerminate = std::set_terminate(onTerminate);
  return base::Ok();
}

void Remove() {
  // Taking the descriptor away first stops further writes to the file, and a second call returns
  // here without touching the handlers.
  if (fileFd.exchange(-1) < 0) return;
  std::set_terminate(oldTerminate);
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &oldActions[i], nullptr);
}

}  // namespace crash::report
