// The service log file, rotated by size: service.log, then service.log.1 (newest) to service.log.N (oldest).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "os/files/files.hpp"

namespace logs {

inline constexpr int64_t kDefaultMaxSize = 2 * 1024 * 1024;

class Rotator {
 public:
  // Creates the file's folder when missing ("папка журнала: ...") and opens the file ("файл журнала: ...").
  // maxSize <= 0 means 2 MiB; backups <= 0 means 1.
  static base::Result<std::unique_ptr<Rotator>> Open(std::string path, int64_t maxSize, int backups,
                                                     base::Clock& clock = base::Clock::System());

  // Appends the bytes, rotating first when they would take a non-empty file past maxSize. While the file cannot be
  // opened, each write tries again.
  base::Status Write(std::string_view bytes);
  // Closes the file; a later Write opens it again.
  base::Status Close();

 private:
  Rotator(std::string path, int64_t maxSize, int backups, base::Clock& clock)
      : path_(std::move(path)), maxSize_(maxSize), backups_(backups), clock_(clock) {}
  base::Status openLocked();
  base::Status rotateLocked();
  std::string backup(int n) const { return path_ + "." + std::to_string(n); }

  std::mutex mu_;
  std::string path_;
  int64_t maxSize_;
  int backups_;
  base::Clock& clock_;
  std::optional<files::File> file_;
  int64_t size_ = 0;
  // When another program holds the file, it cannot be moved aside: the log keeps growing and rotation is tried
  // again after a pause, never by shifting the backups first.
  std::optional<base::TimePoint> retryAt_;
};

}  // namespace logs
