// The core's output: the banner, stamped levelled lines and the access log, on standard output unless the
// configuration names files. Stamped lines end in CR LF as on Windows, the rest in LF.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "lab/xray/config.hpp"

namespace xray {

enum class Level { kDebug, kInfo, kWarning, kError, kNone };

Level ParseLevel(std::string_view written);

// The two lines that `version` and every start print first.
std::string Banner();

class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Applies the configuration's log section; files it cannot open leave standard output.
  void Configure(const Log& log);

  // An unstamped line ending in LF, whatever the level.
  void Plain(std::string_view line);
  // A stamped line ignoring the level (the start's "Reading config" line).
  void Always(Level level, std::string_view text);
  // "STAMP [Level] text" when the level allows it.
  void Logf(Level level, std::string_view text);
  // "STAMP text" to the access log.
  void Access(std::string_view text);
  // The access line of a connection carried for a program: with a crowd set, it comes with that many more like it, as
  // on a machine whose programs open many such connections.
  void ProgramAccess(std::string_view text);
  void SetCrowd(size_t more);

 private:
  void write(std::FILE* to, std::string_view line);

  std::mutex mu_;
  Level level_ = Level::kWarning;
  std::FILE* error_ = nullptr;   // null: standard output
  std::FILE* access_ = nullptr;  // null: standard output
  bool accessOff_ = false;
  size_t crowd_ = 0;
};

}  // namespace xray
