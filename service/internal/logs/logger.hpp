// The service's structured logger: one text record a line into the sink, with the time, the level, the message and
// the fields in the order given.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "service/internal/logs/sink.hpp"

namespace logs {

class Logger final : public base::LogSink {
 public:
  // `minLevel` is Info, or Debug in a verbose debug run.
  Logger(Sink& sink, base::Level minLevel, base::Clock& clock = base::Clock::System());
  void Write(base::Level level, std::string_view message, std::span<const base::Field> fields) override;

 private:
  Sink& sink_;
  base::Level minLevel_;
  base::Clock& clock_;
};

// One record: time=<RFC 3339, local, milliseconds> level=INFO msg=... key=value ..., ended by a line feed. A key or
// value is bare unless it is empty or holds white space, '=', '"', a non-printing character or invalid UTF-8.
std::string FormatRecord(base::WallTime at, base::Level level, std::string_view message,
                         std::span<const base::Field> fields);

}  // namespace logs
