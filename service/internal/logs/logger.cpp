// Text records of the service log.
#include "service/internal/logs/logger.hpp"

#include <ctime>
#include <mutex>

#include "base/text/quote.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"

namespace logs {
namespace {

// The local zone's offset from UTC at a time: both broken-down forms read back through the same zone rules, so the
// difference is the offset, summer time included.
std::chrono::minutes localOffset(base::WallTime at) {
  static std::mutex mu;  // localtime and gmtime share one buffer
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{}, utc{};
  {
    std::lock_guard lock(mu);
    local = *std::localtime(&t);
    utc = *std::gmtime(&t);
  }
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return std::chrono::minutes(static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc))) / 60);
}

bool needsQuotes(std::string_view s) {
  if (s.empty() || !text::IsValidUtf8(s)) return true;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s.substr(i));
    i += r.size;
    char32_t c = r.code;
    if (c == '=' || c == '"' || text::IsSpace(c) || !text::IsPrint(c)) return true;
  }
  return false;
}

void appendItem(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += needsQuotes(key) ? text::Quote(key) : std::string(key);
  out += '=';
  out += needsQuotes(value) ? text::Quote(value) : std::string(value);
}

}  // namespace

std::string FormatRecord(base::WallTime at, base::Level level, std::string_view message,
                         std::span<const base::Field> fields) {
  std::string out;
  appendItem(out, "time", text::FormatRfc3339Millis(at, localOffset(at)));
  appendItem(out, "level", base::LevelName(level));
  appendItem(out, "msg", message);
  for (const auto& f : fields) appendItem(out, f.key, f.value);
  out += '\n';
  return out;
}

Logger::Logger(Sink& sink, base::Level minLevel, base::Clock& clock)
    : sink_(sink), minLevel_(minLevel), clock_(clock) {}

void Logger::Write(base::Level level, std::string_view message, std::span<const base::Field> fields) {
  if (level < minLevel_) return;
  sink_.Write(FormatRecord(clock_.WallNow(), level, message, fields));
}

}  // namespace logs
