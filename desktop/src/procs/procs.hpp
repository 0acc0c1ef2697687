// The user's running programs for the routing lists: which are applications and which are games, where their files
// lie, and their icons as small PNG pictures.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace procs {

// One process of the user in this session, as the system lists it.
struct Process {
  std::string name;                 // the listing's own name of the process
  std::optional<std::string> path;  // the image path, when the process could be opened
  bool windowed = false;            // it owns a main window
};

struct ProgramEntry {
  std::string name;
  bool app = false;
  bool game = false;
  std::optional<std::string> path;
  friend bool operator==(const ProgramEntry&, const ProgramEntry&) = default;
};

// A character that a file name may not hold: a control or one of " * / : < > ? \\ |.
bool ForbiddenInName(char32_t c);
// A program file name the lists accept: at most 260 bytes, ending in ".exe" after at least one character, no
// control character and none of " * / : < > ? \ |.
bool IsExeName(std::string_view name);
// The program's file lies in a game folder.
bool InGameFolder(std::string_view path);

// The key of a program: its file name in lower case.
std::string KeyOf(std::string_view name);

// The listed programs, merged by key and in key order, from the processes in the order they were found.
// `windowsPrefix` is the Windows folder in lower case with one closing backslash.
std::vector<ProgramEntry> Programs(const std::vector<Process>& processes, std::string_view windowsPrefix);

// "%SystemRoot%\" in lower case, or c:\windows\.
std::string WindowsPrefix();

// The user's processes in this session, the program's own left out. Fails when the system gives no list.
base::Result<std::vector<Process>> UserProcesses();

// The icon of a program file as a data: URL of a 48 x 48 PNG, none when it has none.
std::optional<std::string> IconDataUrl(const std::string& path);
// Straight RGBA pixels as a data: URL of a PNG.
std::optional<std::string> PngDataUrl(const std::vector<uint8_t>& rgba, int width, int height);

// Where the files of listed and picked programs lie, for the icons of programs the page knows by name.
class ProgramPaths {
 public:
  static constexpr size_t kMaxPicked = 128;
  void Remember(const std::string& name, const std::string& path);
  void ReplaceRunning(const std::vector<ProgramEntry>& programs);
  // Picked programs first, the oldest first; then the last listing.
  std::optional<std::string> Find(std::string_view name);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> picked_;
  std::map<std::string, std::string> running_;
};

}  // namespace procs
