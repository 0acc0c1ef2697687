// Crash records: each run's fatal report goes to a fresh file in the logs folder, read back by the next start.
//
// A clean stop deletes the still empty file. So at the next start a file with content means the earlier run died with
// a fatal report, and an empty one means it ended without any stop at all (killed, power lost). Files already
// reported end in ".old.log"; the five newest of them stay for diagnostics reports.
//
// The report, as this program writes it and Parse reads it: a headline beginning with "fatal error:" or "Exception ",
// a blank line, a task header "thread <id> [crashed]:", then for each frame a function line (the symbol, or the
// module and offset) and a tab-indented location line "<module path>+0x<offset>", which the debug information turns
// into a name. Frames never hold "::" (the log mask would take it for an IPv6 address): names are left mangled.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "os/files/files.hpp"

namespace crash {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxReadBytes = 256 * 1024;
inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr size_t kMaxTail = 40;
inline constexpr size_t kKeepSeen = 5;
inline constexpr auto kLastWindow = std::chrono::seconds(604800);

// How one earlier run ended.
struct Info {
  WallTime At{};                  // when that run started, from the file name
  std::string Build;              // that run's build, from the file name
  std::string First;              // the report's first line, cleaned
  std::vector<std::string> Tail;  // at most 40 cleaned lines

  // The crashing place: the first own frame of the tail, with its location.
  std::string Where() const;
  // "запуск dd.mm hh:mm: " and the first line, in local time.
  std::string Summary() const;
};

struct Started;

// This run's crash file. Fatal reports go into it as well as to standard error until Close.
class Watch {
 public:
  ~Watch();
  // Ends the redirection and deletes the file when it is empty; a second call does nothing.
  void Close();
  const std::string& path() const { return path_; }

 private:
  friend Started Start(const std::string&, WallTime, std::string_view);
  Watch(std::string path, files::File f) : path_(std::move(path)), f_(std::move(f)) {}

  std::mutex mu_;
  std::string path_;
  files::File f_;
  bool closed_ = false;
};

struct Started {
  std::unique_ptr<Watch> watch;  // none when the file could not be made
  std::vector<Info> infos;       // earlier runs that died with a report, newest first
  size_t empty = 0;              // earlier runs that ended without any stop
  base::Status status;
};

// Reports the earlier runs, then opens this run's file (named from `now` and the build) and directs fatal reports
// into it. The infos and the count come back also when the file cannot be made.
Started Start(const std::string& folder, WallTime now, std::string_view build);

// The newest crash already reported, of the same build, that started within 7 days of now.
std::pair<Info, bool> Last(const std::string& folder, WallTime now, std::string_view build);

// A fatal report's headline and the first task's lines, cleaned.
std::pair<std::string, std::vector<std::string>> Parse(std::string_view report);

// The parts of the file's name and of the parser, for their tests.
std::string buildSuffix(std::string_view build);
std::string crashFileName(WallTime t, std::string_view build);
std::string clean(std::string_view line);
std::string fatalFromFrame(std::string_view frame);

}  // namespace crash
