// A scripted doctor in service mode, for the tests of its parent. The variable FAKE_DOCTOR holds steps separated
// by '|':
//   hello [P B]   the hello line, protocol P and build B (1 and 1 when left out)
//   job           read the job line and send it back as the step of a progress line
//   cmd           read one command line and send it back the same way
//   say JSON      write the line as it stands
//   report [S]    a final report with summary S ("ok" when left out)
//   big N         a line of an unknown type of exactly N bytes, its line feed counted
//   err N         N lines on the error output
//   spawn         start a grandchild that sleeps, and send its pid as a progress step
//   sleep         sleep for a minute (the parent ends it long before)
//   quiet MS      say nothing for MS milliseconds
//   exit N        end with exit code N
//   hold          wait until a file named as this program with ".go" added exists
//   touch PATH    create an empty file at PATH
//   byop          read the job line and go on with the steps of its operation from the script file
// Without FAKE_DOCTOR, as the service's child with a clean environment, the script is "hello|byop" and the file
// named as this program with ".script" added holds lines "TEXT=STEPS": the first whose text the job line holds
// gives the steps (a text such as "op":"fix" or "long":true).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace {

void line(const std::string& s) {
  std::string out = s + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

void echo(const std::string& text) { line(R"({"type":"progress","step":)" + quoted(text) + "}"); }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    auto next = s.find(sep, at);
    out.push_back(s.substr(at, next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// The steps of the job's operation from the script file beside the program.
std::string stepsOf(const std::string& job) {
  auto self = files::ModulePath();
  if (!self) return "exit 5";
  auto text = files::ReadFile(*self + ".script", 1 << 20);
  if (!text) return "exit 6";
  for (const auto& row : split(*text, '\n')) {
    auto eq = row.find('=');
    if (eq == std::string::npos) continue;
    if (job.find(row.substr(0, eq)) != std::string::npos) return row.substr(eq + 1);
  }
  return "exit 7";
}

void hold() {
  auto self = files::ModulePath();
  for (int i = 0; self && i < 3000 && !files::Exists(*self + ".go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int play(const std::string& script);

}  // namespace

int main() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const char* script = std::getenv("FAKE_DOCTOR");
  return play(script ? script : "hello|byop");
}

namespace {

int play(const std::string& script) {
  for (const auto& step : split(script, '|')) {
    auto sp = step.find(' ');
    std::string what = step.substr(0, sp), arg = sp == std::string::npos ? "" : step.substr(sp + 1);
    if (what == "hello") {
      std::string p = "1", b = "1";
      if (!arg.empty()) {
        auto parts = split(arg, ' ');
        p = parts[0];
        b = parts.size() > 1 ? parts[1] : "1";
      }
      std::string hello = R"({"type":"hello","proto":)" + p;
      hello += R"(,"build":)" + b;
      line(hello + R"(,"version":"t"})");
    } else if (what == "job" || what == "cmd") {
      std::string in;
      if (!std::getline(std::cin, in)) return 3;
      echo(in);
    } else if (what == "say") {
      line(arg);
    } else if (what == "report") {
      line(R"({"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","findings":[],"checks":[],)"
           R"("summary":)" +
           quoted(arg.empty() ? "ok" : arg) + "}}");
    } else if (what == "big") {
      std::string head = R"({"type":"pad","step":")", tail = "\"}";
      size_t n = std::stoul(arg);
      std::string padded = head + std::string(n - head.size() - tail.size() - 1, 'x');
      line(padded + tail);
    } else if (what == "err") {
      for (int i = 0, n = std::stoi(arg); i < n; ++i) std::fprintf(stderr, "line %d\n", i);
      std::fflush(stderr);
    } else if (what == "spawn") {
      auto self = files::ModulePath();
      auto env = std::vector<std::string>{"FAKE_DOCTOR=sleep"};
      auto child = proc::Process::Start({.program = *self, .args = {*self}, .env = env});
      if (!child) return 4;
      echo(std::to_string(child->Pid()));
    } else if (what == "sleep") {
      std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (what == "quiet") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (what == "exit") {
      return std::stoi(arg);
    } else if (what == "hold") {
      hold();
    } else if (what == "touch") {
      if (!files::WriteFile(arg, "")) return 5;
    } else if (what == "byop") {
      std::string in;
      if (!std::getline(std::cin, in)) return 3;
      return play(stepsOf(in));
    }
  }
  return 0;
}

}  // namespace
