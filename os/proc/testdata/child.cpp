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
  } else if (what == "guard") {
    auto job = proc::Job::Create();
    if (!job) return 12;
    return startSleeper(&*job);
  } else {
    return 2;
  }
  return 0;
}
