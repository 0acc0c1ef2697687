// The change journal: what the service changed on the machine that must not outlive it, kept on disk until undone.
//
// An entry is recorded just before the change is made and removed once the change has been undone normally. Entries
// left by a run that ended abnormally are undone by the next start (see rollback.hpp). A damaged journal is never
// lost: it is copied aside under a ".corrupt-" name and what could be read of it becomes the new journal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace state {

using base::Status;
using WallTime = std::chrono::system_clock::time_point;

// The only kind of change: a proxy-core process that the service started.
inline constexpr std::string_view kXrayProcess = "xray.process";
// The newest journal format this program reads and writes.
inline constexpr int64_t kVersion = 1;
// A larger journal file counts as damaged.
inline constexpr size_t kMaxJournalBytes = 16u << 20;

struct Change {
  std::string id;    // unique, never empty
  std::string kind;  // never empty
  std::string key;   // for xray.process: the core program's full path
  json::Raw before;  // the state before, for the undo; empty when none
  WallTime at{};     // UTC; zero is replaced by the time of recording

  friend bool operator==(const Change&, const Change&) = default;
};

// Entries that could be read, and the error of a read that could handle its damage only in part.
struct Entries {
  std::vector<Change> changes;
  Status status;
};

// One journal file. Every operation holds the file's lock, shared by every Journal of this process that names the
// same file, for its whole read-change-write cycle; nothing guards against another process.
struct Journal {
  std::string Path;
  // Called after a damaged journal was set aside and handled. The programs leave it empty: the copy set aside and
  // the salvaged entries need nobody's action, and only a checker of the state files wants to count the event.
  std::function<void(const base::Error&)> OnCorrupt;  // empty in the programs: nobody need act on it

  Status Done(const std::string& id) const;
  Entries Pending() const;
  Status Record(Change change) const;
};

// The id that writers give a change: "xray-" and 12 random hexadecimal digits.
std::string NewChangeID();

}  // namespace state
