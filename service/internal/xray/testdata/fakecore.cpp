// A scripted core for the runner's tests. Started as the runner starts the core (run -c FILE), it follows the
// "script" list of the JSON file:
//   out TEXT | err TEXT     a line on standard output or error
//   crlf TEXT               a line ended by CR LF on standard output
//   repeat N TEXT           N lines on standard output, each "{i}" in TEXT replaced by the line's number
//   long N                  one line of N bytes on standard error
//   env NAME                "NAME=value", or "NAME unset"
//   pwd                     the working folder
//   sleep                   sleep for a minute (ended by the test long before)
//   exit N                  end with code N
// Started as "owner CORE CONFIG", it runs CORE on CONFIG through the runner, writes the core's pid and ';', and
// sleeps: a service that the test can kill.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "service/internal/xray/runner.hpp"

namespace {

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void sleepLong() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

int step(const std::string& line) {
  auto cut = text::Cut(line, " ");
  std::string word = cut ? std::string(cut->first) : line;
  std::string rest = cut ? std::string(cut->second) : std::string();
  if (word == "out") put(stdout, rest + "\n");
  if (word == "err") put(stderr, rest + "\n");
  if (word == "crlf") put(stdout, rest + "\r\n");
  if (word == "repeat") {
    auto more = text::Cut(rest, " ");
    int n = text::ParseInt<int>(more->first).value_or(0);
    std::string pattern(more->second);
    for (int i = 0; i < n; ++i) {
      std::string text = pattern;
      for (size_t at; (at = text.find("{i}")) != std::string::npos;) text.replace(at, 3, std::to_string(i));
      put(stdout, text + "\n");
    }
  }
  if (word == "long") put(stderr, std::string(std::stoul(rest), 'x') + "\n");
  if (word == "env") {
    const char* v = std::getenv(rest.c_str());
    put(stdout, v ? rest + "=" + v + "\n" : rest + " unset\n");
  }
  if (word == "pwd") put(stdout, files::DirName(files::Absolute("x").value_or("?")) + "\n");
  if (word == "sleep") sleepLong();
  if (word == "exit") return text::ParseInt<int>(rest).value_or(0);
  return -1;
}

int owner(const std::string& core, const std::string& config) {
  xray::Runner runner{.Exe = core};
  auto started = runner.Start(config);
  if (!started) {
    put(stderr, started.error().Message());
    return 3;
  }
  put(stdout, std::to_string(started->PID()) + ";");
  sleepLong();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = proc::Arguments(argc, argv);
  if (args.size() == 4 && args[1] == "owner") return owner(args[2], args[3]);
  if (args.size() != 4 || args[1] != "run" || args[2] != "-c") return 2;
  auto data = files::ReadFile(args[3], 1 << 20);
  if (!data) return 23;
  auto doc = json::Parse(*data);
  if (!doc) return 23;
  const json::Value* script = doc->Find("script");
  if (!script || !script->IsArray()) return 0;
  for (const auto& entry : *script->AsArray()) {
    if (!entry.IsString()) continue;
    if (int code = step(*entry.AsString()); code >= 0) return code;
  }
  return 0;
}
