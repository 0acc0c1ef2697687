// Reading system tools' key/value output in English or Russian.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doctor::collect {

struct KeyValue {
  std::string key, value;
};
// The line split at its first ":", both sides trimmed; nothing without a ":".
std::optional<KeyValue> splitKV(std::string_view line);
// The key/value lines of a tool's output, carriage returns dropped, in order.
std::vector<KeyValue> kvLines(std::string_view output);
// The key, its white space made single and lower-cased, is one of the names.
bool keyIs(std::string_view key, std::initializer_list<std::string_view> names);
// The same, with "ё" read as "е", begins with one of the prefixes.
bool keyHas(std::string_view key, std::initializer_list<std::string_view> prefixes);
// The first number of the text, a comma read as a decimal point.
std::optional<double> firstNumber(std::string_view text);
// The time stamp of a web trace page ("ts=1798492541.123") in milliseconds.
std::optional<int64_t> parseTraceTS(std::string_view text);

}  // namespace doctor::collect
