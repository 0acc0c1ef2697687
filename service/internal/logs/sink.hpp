// The sink that every service log line passes through: cut into lines, cleaned, then handed to the ring, the log
// file, an optional copy and a per-line callback, in that order and all under one lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/internal/logs/ring.hpp"
#include "service/internal/logs/rotator.hpp"

namespace logs {

// A plain byte receiver, such as standard error in a debug run.
class CopyWriter {
 public:
  virtual ~CopyWriter() = default;
  virtual void Write(std::string_view bytes) = 0;
};

class Sink {
 public:
  // Each receiver is optional.
  Sink(Ring* ring, Rotator* file, CopyWriter* copy);

  // Takes any bytes; complete lines are emitted at once, a rest of more than 8192 bytes without a line feed too.
  // Never fails: a receiver's failure does not keep the line from the others.
  void Write(std::string_view bytes);
  // Emits a pending partial line.
  void Flush();
  // The callback runs under the sink's lock: it must not log, and must not block.
  void SetOnLine(std::function<void(const std::string&)> onLine);

 private:
  void emitLocked(std::string_view line);

  std::mutex mu_;
  std::string buf_;
  Ring* ring_;
  Rotator* file_;
  CopyWriter* copy_;
  std::function<void(const std::string&)> onLine_;
};

}  // namespace logs
