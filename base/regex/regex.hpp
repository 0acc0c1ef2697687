// Regular expressions in RE2's syntax: linear time, so that a pattern over outside text can never hang.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace regex {

// One match: the whole text matched and each group (absent when the group took no part).
struct Match {
  std::string_view text;
  size_t offset = 0;                                    // where the match begins in the searched text
  std::vector<std::optional<std::string_view>> groups;  // groups[0] is the whole match

  std::string_view Group(size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string_view(); }
};

// A compiled pattern, cheap to copy and safe to use from any number of threads.
class Pattern {
 public:
  // Patterns fixed in the source: a bad one is a programming error and ends the program at once (every such
  // pattern is compiled by the tests).
  explicit Pattern(std::string_view pattern);
  // Patterns from outside: a bad one is an error.
  static base::Result<Pattern> Compile(std::string_view pattern);

  // Whether the pattern matches anywhere in text.
  bool Search(std::string_view text) const;
  // Whether it matches the whole text.
  bool FullMatch(std::string_view text) const;
  // The leftmost-first match at or after `from`.
  std::optional<Match> Find(std::string_view text, size_t from = 0) const;
  // Every match, left to right, none overlapping.
  std::vector<Match> FindAll(std::string_view text) const;
  // Every match replaced by what fn gives for it; the search goes on after each match. After an empty match one
  // character is copied, so that the search always moves forward.
  std::string ReplaceAll(std::string_view text, const std::function<std::string(const Match&)>& fn) const;

  int Groups() const;

 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace regex
