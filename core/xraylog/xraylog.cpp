// The patterns are compiled once, on first use, and only read after that, so any thread may classify lines.
#include "core/xraylog/xraylog.hpp"

#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"

namespace xraylog {
namespace {

struct Patterns {
  regex::Pattern routineLevel{R"((?i)^(?:\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? )?\[(?:debug|info|warning)\] )"};
  regex::Pattern accessLine{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? from \S+ (?:accepted|rejected)\b)"};
  regex::Pattern dnsLine{
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? \S+ (?:got answer:|cache HIT:|cache OPTIMISTE:) )"};
  regex::Pattern debugInfoLevel{R"((?i)^(?:\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? )?\[(?:debug|info)\] )"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::string_view kOtherFailures[] = {"common/geodata: failed to open",
                                               "failed to read config:", "access is denied", "permission denied",
                                               "отказано в доступе"};
constexpr std::string_view kRefusals[] = {"failed to load config files", "failed to create server"};

}  // namespace

bool Conn(std::string_view line) {
  const auto& p = patterns();
  auto trimmed = text::TrimSpace(line);
  return p.accessLine.Search(trimmed) || p.dnsLine.Search(trimmed) || p.debugInfoLevel.Search(trimmed);
}

bool Routine(std::string_view line) {
  return patterns().routineLevel.Search(text::TrimSpace(line)) || Conn(line) ||
         text::ToLower(line).find("failed to find matching adapter name") != std::string::npos;
}

std::vector<std::string> Causes(std::span<const std::string> lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!Routine(line)) out.push_back(line);
  }
  return out;
}

bool HasCause(std::span<const std::string> lines, std::span<const std::string_view> texts) {
  for (const auto& line : Causes(lines)) {
    auto lower = text::ToLower(line);
    for (auto t : texts) {
      if (lower.find(t) != std::string::npos) return true;
    }
  }
  return false;
}

bool ConfigRejected(std::span<const std::string> lines) {
  if (HasCause(lines, kOtherFailures)) return false;
  return HasCause(lines, kRefusals);
}

}  // namespace xraylog
