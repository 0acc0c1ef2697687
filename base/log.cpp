// The process-wide log sink and the text form of a line.
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace base {
namespace {

class StderrSink final : public LogSink {
 public:
  void Write(Level level, std::string_view message, std::span<const Field> fields) override {
    std::string line = FormatLine(level, message, fields);
    line += '\n';
    // The line is complete before the lock is taken, so threads format side by side and only the
    // write waits. The line feed goes out in the same call, so lines written through this sink do
    // not mix.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

std::mutex sinkMu;
std::shared_ptr<LogSink>& sinkSlot() {
  // Allocated once and not deleted, so code that logs while static objects are being destroyed
  // still finds a sink.
  static auto* slot = new std::shared_ptr<LogSink>(std::make_shared<StderrSink>());
  return *slot;
}

bool needsQuotes(std::string_view v) {
  // An empty value is written as key="", so that it stands out from the next field.
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\r' || c == '\t') return true;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void SetLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMu);
  sinkSlot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<LogSink> CurrentLogSink() {
  // The caller gets its own reference: a sink replaced during a Write lives until that Write
  // returns, and sinkMu is not held while it runs.
  std::lock_guard lock(sinkMu);
  return sinkSlot();
}

void Log(Level level, std::string_view message, std::initializer_list<Field> fields) {
  // The span points into the caller's initializer list, so a sink that keeps fields beyond Write
  // must copy them.
  CurrentLogSink()->Write(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

// For example, Info, "start" and the fields port=80 and name=a b give: INFO start port=80 name="a
// b".
std::string FormatLine(Level level, std::string_view message, std::span<const Field> fields) {
  std::string out(LevelName(level));
  out += ' ';
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (needsQuotes(f.value)) {
      appendQuoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  return out;
}

}  // namespace base
