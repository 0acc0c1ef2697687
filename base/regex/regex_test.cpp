/*
 * Checks replacement, stepping past empty matches, absent groups and the handling of bad patterns,
 * each through Pattern's public methods.
 */
#include "base/regex/regex.hpp"

#include <gtest/gtest.h>

namespace regex {
namespace {

TEST(Regex, ReplacesEveryMatchThroughAFunction) {
  Pattern p(R"((?i)\b(id)=(\d+))");
  auto out = p.ReplaceAll("ID=12 pid=3 id=7", [](const Match& m) { return std::string(m.Group(1)) + "=…"; });
  // The "id" in "pid" stays because \b finds no word boundary after "p"; group 1 keeps the
  // capitals of "ID".
  EXPECT_EQ(out, "ID=… pid=3 id=…");
}

TEST(Regex, EmptyMatchesMoveForwardByWholeCharacters) {
  Pattern p("x*");
  EXPECT_EQ(p.ReplaceAll("aя", [](const Match&) { return std::string("-"); }), "-a-я-");
  EXPECT_EQ(p.FindAll("ab").size(), 3u);
}

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
  Pattern p("(a)|(b)");
  auto m = p.Find("zb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offset, 1u);
  EXPECT_FALSE(m->groups[1]);
  EXPECT_EQ(m->Group(2), "b");
}

TEST(Regex, BadPatternsFromOutsideAreErrors) {
  EXPECT_FALSE(Pattern::Compile("(unclosed"));
  EXPECT_TRUE(Pattern::Compile("(?i)ok").value().FullMatch("OK"));
}

}  // namespace
}  // namespace regex
