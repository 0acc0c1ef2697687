// The child process of the process tests. The first argument says what to do:
//   args ...      write each further argument to standard output, each followed by a NUL
//   cat           copy standard input to both standard output and the error output
//   flood N       write N bytes to each output without reading the input
//   exit N        end with exit code N
//   env NAME      write the variable's value
//   sleep         sleep for a minute (ended by the test long before)
//   spawn         start "sleep" as a child of its own, write its pid and ';', then sleep
//   guard         the same, with the child in a job of this process's own
//   detach        the same, with the child started outside this process's job
//   refused B O   (Windows) the system refuses a child its job: this process enters a job of its own (one that lets
//                 processes break away when B is 1) while the target job already holds a process of another tree;
//                 "sleep" is started in the target job, allowed to run outside it when O is 1. Writes the pids of the
//                 target job's first process and of the child, each followed by ';', then "job;" or "outside;"; or
//                 "failed;" and exits when the start failed
#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text/number.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace {

void out(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void sleepLong() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

int startSleeper(proc::Job* job, bool breakaway = false) {
  auto self = files::ModulePath();
  if (!self) return 10;
  auto child = proc::Process::Start({.program = *self, .args = {"sleep"}, .job = job, .breakaway = breakaway});
  if (!child) {
    out(stderr, child.error().Message());
    return 11;
  }
  out(stdout, std::to_string(child->Pid()) + ";");
  sleepLong();
  return 0;
}

// The refusal of a system without nested jobs, as Windows gives it everywhere: a job that already holds a process
// of another tree takes no process that is in a job already.
int startRefused(bool breakaway, bool optional) {
#if defined(_WIN32)
  auto self = files::ModulePath();
  auto target = proc::Job::Create();
  if (!self || !target) return 12;
  auto first = proc::Process::Start({.program = *self, .args = {"sleep"}, .job = &*target});
  if (!first) return 13;
  HANDLE own = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (breakaway) info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (own == nullptr || !SetInformationJobObject(own, JobObjectExtendedLimitInformation, &info, sizeof(info)) ||
      !AssignProcessToJobObject(own, GetCurrentProcess())) {
    return 14;
  }
  base::Status refused = base::Ok();
  auto child = proc::Process::Start(
      {.program = *self, .args = {"sleep"}, .job = &*target, .jobRefused = optional ? &refused : nullptr});
  out(stdout, std::to_string(first->Pid()) + ";");
  if (!child) {
    out(stdout, "0;failed;");
    out(stderr, child.error().Message());
    return 11;
  }
  out(stdout, std::to_string(child->Pid()) + ";" + (refused ? "job;" : "outside;"));
  sleepLong();
  return 0;
#else
  (void)breakaway;
  (void)optional;
  return 2;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  auto args = proc::Arguments(argc, argv);
  if (args.size() < 2) return 2;
  const auto& what = args[1];
  if (what == "args") {
    for (size_t i = 2; i < args.size(); ++i) out(stdout, args[i] + std::string(1, '\0'));
  } else if (what == "cat") {
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), stdin)) > 0) {
      std::fwrite(buf, 1, n, stdout);
      std::fwrite(buf, 1, n, stderr);
    }
    std::fflush(stdout);
  } else if (what == "flood" && args.size() > 2) {
    std::string chunk(4096, 'x');
    for (long left = text::ParseInt<long>(args[2]).value_or(0); left > 0; left -= 4096) {
      auto piece = chunk.substr(0, static_cast<size_t>(std::min<long>(left, 4096)));
      out(stdout, piece);
      out(stderr, piece);
    }
  } else if (what == "exit" && args.size() > 2) {
    return text::ParseInt<int>(args[2]).value_or(0);
  } else if (what == "env" && args.size() > 2) {
    const char* v = std::getenv(args[2].c_str());
    out(stdout, v ? v : "<unset>");
  } else if (what == "sleep") {
    sleepLong();
  } else if (what == "spawn") {
    return startSleeper(nullptr);
  } else if (what == "detach") {
    return startSleeper(nullptr, true);
  } else if (what == "refused" && args.size() > 3) {
    return startRefused(args[2] == "1", args[3] == "1");
  } else if (what == "guard") {
    auto job = proc::Job::Create();
    if (!job) return 12;
    return startSleeper(&*job);
  } else {
    return 2;
  }
  return 0;
}
