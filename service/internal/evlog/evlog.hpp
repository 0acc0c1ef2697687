// The event journal of the reduced diagnostics flavour: connection events of the last day, kept in events.jsonl.
//
// Every change, read and write prunes the journal to the last 24 hours, at most 400 entries and at most 96 KiB as a
// file. A change schedules one write 3 s later; Close writes what is pending. Where the flavour is off (Windows) the
// journal is never opened, and every operation on an absent journal does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json/record.hpp"

namespace evlog {

inline constexpr auto kKeepFor = std::chrono::hours(24);
inline constexpr size_t kMaxEntries = 400;
inline constexpr size_t kMaxFileBytes = 96 * 1024;
inline constexpr size_t kMaxLineBytes = 16 * 1024;
inline constexpr size_t kMaxMessageRunes = 200;
inline constexpr auto kWriteAfter = std::chrono::seconds(3);

struct Entry {
  int64_t t = 0;  // Unix seconds
  std::string k;  // the kind, never empty
  std::string m;  // the message, clipped

  friend bool operator==(const Entry&, const Entry&) = default;
  static constexpr auto kJson =
      json::Record(json::Member("t", &Entry::t), json::Member("k", &Entry::k), json::Member("m", &Entry::m));
};

// A message as the journal keeps it: line breaks and tabs as spaces, other control characters gone, trimmed, and
// more than 200 characters cut to 199 and "…".
std::string Clip(std::string_view message);

class Log {
 public:
  // An empty path keeps the journal in memory only.
  Log(std::string path, base::Clock& clock);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Reads the file; lines that are too long, undecodable or empty of kind or time are skipped.
  void Load();
  // Records an event now; an empty kind, or one equal in all three members to the last entry, is ignored.
  void Add(std::string_view kind, std::string_view message);
  std::vector<Entry> Entries();
  // Writes the journal when it changed since the last write.
  void Flush();
  // Writes what is pending; nothing is recorded afterwards.
  void Close();

 private:
  void pruneLocked();
  std::string encodeLocked() const;

  std::string path_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // oldest first
  bool dirty_ = false;
  std::optional<base::Clock::TimerId> timer_;
  bool closed_ = false;
};

}  // namespace evlog
