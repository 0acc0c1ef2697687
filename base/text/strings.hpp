// Splitting, joining and cutting text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

// The pieces between each occurrence of sep ("a,,b" -> "a", "", "b"); an empty s gives one empty piece. An empty
// sep splits into single bytes.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// The pieces between runs of Unicode white space, with no empty ones.
std::vector<std::string_view> Fields(std::string_view s);
// The text before and after the first sep, or nothing when sep does not occur.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep);

template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// ASCII letters only: for protocol words (header names, schemes), never for user text.
std::string AsciiLower(std::string_view s);
bool EqualAsciiFold(std::string_view a, std::string_view b);

}  // namespace text
