// Text records of the service log.
#include "service/internal/logs/logger.hpp"

#include "base/text/quote.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"

namespace logs {
namespace {

bool needsQuotes(std::string_view s) {
  // An empty value is quoted so that it stays visible. Validity is checked first, so the loop
  // below decodes well-formed text only.
  if (s.empty() || !text::IsValidUtf8(s)) return true;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s.substr(i));
    i += r.size;
    char32_t c = r.code;
    // These characters would blur where an item ends: a message of two words, link up, must not
    // read as a value followed by a new key.
    if (c == '=' || c == '"' || text::IsSpace(c) || !text::IsPrint(c)) return true;
  }
  return false;
}

// Keys follow the same quoting rule as values.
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
  appendItem(out, "time", text::FormatRfc3339Millis(at, text::LocalOffset(at)));
  appendItem(out, "level", base::LevelName(level));
  appendItem(out, "msg", message);
  // Fields keep the caller's order, and a repeated key is written again.
  for (const auto& f : fields) appendItem(out, f.key, f.value);
  out += '\n';
  return out;
}

Logger::Logger(Sink& sink, base::Level minLevel, base::Clock& clock)
    : sink_(sink), minLevel_(minLevel), clock_(clock) {}

void Logger::Write(base::Level level, std::string_view message, std::span<const base::Field> fields) {
  // Tested before the clock is read or any text is built; a record exactly at minLevel_ is
  // written.
  if (level < minLevel_) return;
  sink_.Write(FormatRecord(clock_.WallNow(), level, message, fields));
}

}  // namespace logs
