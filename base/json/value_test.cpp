// Parsing and writing JSON trees: number text, member order, bad UTF-8, bounds and cut documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/take.hpp"
#include "base/json/write.hpp"

namespace json {
namespace {

// The tests feed literal text to Parse, ParsePartial and Number::Parse, or build values directly,
// and compare what comes back, often after Write. Most cases sit in tables whose loops run one set
// of checks per row. roundTrip turns a parse failure into "error: " text, so it shows up as a
// plain mismatch. Elsewhere an ASSERT on the result comes before it is dereferenced, since a
// failed result holds no value.
std::string roundTrip(std::string_view text, const EncodeOptions& options = {}) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().Message();
  return Write(*v, options);
}

TEST(Parse, KeepsNumberTextMemberOrderAndRepeats) {
  // 12345678901234567890 has more digits than a double keeps and 1e400 is beyond its range, so
  // either would change if the text went through a double.
  EXPECT_EQ(roundTrip(R"( {"z": 1.50, "a": [12345678901234567890, -0, 1e400, 2E-3], "z": null} )"),
            R"({"z":1.50,"a":[12345678901234567890,-0,1e400,2E-3],"z":null})");
}

TEST(Parse, ReplacesBadUtf8AndLoneSurrogates) {
  // The first input is split in two literals because the b would otherwise be read as part of the
  // \xff escape. A surrogate encoded in three bytes gives three replacement characters, one per
  // byte. The emoji row passes length 7 (4 + 2 + 1 bytes) because the string ends in a NUL that
  // must be compared too.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xc3\"", "\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},  // a surrogate encoded in UTF-8
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00\u00e9\u0000")", std::string("😀é\0", 7)},
      {"\"Привет\"", "Привет"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    ASSERT_TRUE(v->IsString());
    EXPECT_EQ(*v->AsString(), c.want) << c.in;
  }
  // Member names are repaired like string values, so the lookup uses the repaired name.
  auto key = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->AsObject()->FindExact("k\uFFFD"));
}

TEST(Parse, ClassifiesBadInput) {
  // The kind separates input that stops early from input that is wrong: "nul" could still become
  // null, while "[1,]" could not be completed. Anything but white space after a complete value is
  // trailing data, even a comment.
  struct Case {
    std::string in;
    const base::ErrorKind* kind;
  } cases[] = {
      {"", &kTruncated},        {"{\"a\":", &kTruncated}, {"[1,2", &kTruncated},  {"{} {}", &kTrailingData},
      {"{}]", &kTrailingData},  {"[01]", &kSyntax},       {"{'a':1}", &kSyntax},  {"[1,]", &kSyntax},
      {"nul", &kTruncated},     {"[NaN]", &kSyntax},      {"\"\x01\"", &kSyntax}, {"[1] // c", &kTrailingData},
      {"[1,/*c*/2]", &kSyntax},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_TRUE(v.error().Is(*c.kind)) << c.in << ": " << v.error().Message();
  }
  EXPECT_TRUE(Parse("  {}\r\n\t"));
}

TEST(Parse, BoundsDepth) {
  // nested(2) is "[[]]", so n counts the innermost empty array as a level too.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kTreeDepth)));
  auto deep = Parse(nested(kTreeDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(kTooDeep));
  EXPECT_FALSE(Parse(nested(5), {.max_depth = 4}));
  // Far past the bound the parser still stops early instead of recursing.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')));
}

TEST(Parse, PartialGivesWhatArrived) {
  // Containers still open are closed, but a member or element whose value did not finish is
  // dropped: "b": with no value loses its name as well. The last row shows that a syntax error
  // keeps the earlier elements just as a cut does.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":[1,{"c":"x"},)", R"({"a":1,"b":[1,{"c":"x"}]})"},
      {R"({"a":1,"b":)", R"({"a":1})"},
      {R"({"a":1,"b":"unterminat)", R"({"a":1})"},
      {R"([1,2,x])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    Partial p = ParsePartial(c.in);
    EXPECT_FALSE(p.status) << c.in;
    EXPECT_EQ(Write(p.value), c.want) << c.in;
  }
  Partial whole = ParsePartial(R"({"a":[]})");
  EXPECT_TRUE(whole.status);
}

TEST(Object, FindsExactNameFirstThenIgnoringCase) {
  auto v = Parse(R"({"Tag":1,"tag":2,"TAG":3,"Ключ":4})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("tag")->AsNumber()->text(), "2");
  // No name is exactly "tAg", so the first folded match in member order, "Tag", wins.
  EXPECT_EQ(v->Find("tAg")->AsNumber()->text(), "1");
  EXPECT_EQ(v->Find("КЛЮЧ")->AsNumber()->text(), "4");
  EXPECT_EQ(v->AsObject()->FindExact("tAg"), nullptr);
  EXPECT_EQ(v->Find("missing"), nullptr);
  // A copy, so the edits below leave the parsed tree alone.
  Object o = *v->AsObject();
  EXPECT_EQ(o.EraseFold("TAG"), 3u);
  o.Set("new", Value(Array{1, "x", nullptr, true}));
  // Only "Ключ" survived the erase and "new" was appended after it; setting "Ключ" again keeps it
  // in first place.
  o.Set("Ключ", 5);
  EXPECT_EQ(Write(Value(o)), R"({"Ключ":5,"new":[1,"x",null,true]})");
}

TEST(Take, KeepsOutOnAbsentOrNullAndRefusesOtherTypes) {
  auto v = Parse(R"({"s":"x","n":null,"b":true,"num":1})");
  ASSERT_TRUE(v);
  const Object& o = *v->AsObject();
  // The "S" row succeeds with out untouched because Take matches names exactly: "S" is absent
  // although "s" exists.
  struct Case {
    std::string_view name;
    bool ok;
    std::string want;
  } cases[] = {{"s", true, "x"},    {"n", true, "kept"},  {"absent", true, "kept"},
               {"S", true, "kept"}, {"b", false, "kept"}, {"num", false, "kept"}};
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(TakeString(o, c.name, out), c.ok) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  std::optional<bool> flag;
  EXPECT_TRUE(TakeBool(o, "n", flag));
  // This checks that the optional is still unset, not that it holds false.
  EXPECT_FALSE(flag);
  EXPECT_TRUE(TakeBool(o, "b", flag));
  EXPECT_EQ(flag, true);
  EXPECT_FALSE(TakeBool(o, "s", flag));
  // The refused string member must not clear the value taken before.
  EXPECT_EQ(flag, true);
}

TEST(Write, CoreConfigLayout) {
  auto v = Parse(R"({"b":{"z":[],"y":{}},"a":[1,{"d":"<&>","c":2.50}],"c":"\u2028"})");
  ASSERT_TRUE(v);
  // Members are sorted at every level while array elements keep their order. Empty containers stay
  // on one line, and the text ends in a newline.
  EXPECT_EQ(Write(*v, kCoreConfig), R"({
  "a": [
    1,
    {
      "c": 2.50,
      "d": "<&>"
    }
  ],
  "b": {
    "y": {},
    "z": []
  },
  "c": "\u2028"
}
)");
  EXPECT_EQ(Write(*v, {.escape_html = true}),
            R"({"b":{"z":[],"y":{}},"a":[1,{"d":"\u003c\u0026\u003e","c":2.50}],"c":"\u2028"})");
}

TEST(Write, EscapesWhatJsonRequires) {
  EXPECT_EQ(Write(Value(std::string("q\"b\\n\n\r\t\x01\x1f\x7f\xff é"))), R"("q\"b\\n\n\r\t\u0001\u001f)"
                                                                          "\x7f"
                                                                          R"(\ufffd é")");
}

TEST(Number, TellsIntegersAndRanges) {
  auto n = [](std::string_view t) { return *Number::Parse(t); };
  EXPECT_TRUE(n("-12").IsInteger());
  EXPECT_FALSE(n("1.0").IsInteger());
  EXPECT_FALSE(n("1e2").IsInteger());
  // The integer checks sit on the limits: the last value that fits, then one past it.
  EXPECT_EQ(*n("-9223372036854775808").Int64(), INT64_MIN);
  EXPECT_FALSE(n("9223372036854775808").Int64());
  EXPECT_EQ(*n("18446744073709551615").Uint64(), UINT64_MAX);
  EXPECT_FALSE(n("18446744073709551616").Uint64());
  EXPECT_FALSE(n("-1").Uint64());
  EXPECT_FALSE(n("1.5").Int64());
  EXPECT_DOUBLE_EQ(*n("2.5e-3").Double(), 0.0025);
  EXPECT_FALSE(n("1e400").Double());
  EXPECT_EQ(*n("1e-400").Double(), 0.0);
  EXPECT_TRUE(n("0.000").IsZero());
  EXPECT_FALSE(n("0.001").IsZero());
  for (auto bad : {"", "01", "1.", ".5", "+1", "1e", "--1", "0x10", "1 "}) EXPECT_FALSE(Number::Parse(bad)) << bad;
}

TEST(Number, WritesDoublesShortest) {
  struct Case {
    double v;
    // 1e20 and 1e21 lie on either side of the switch to exponent notation; 1e-7 covers the
    // shortened exponent and 1.5e-300 one that must stay whole.
    const char* want;
  } cases[] = {{0.1, "0.1"},   {1e21, "1e+21"},       {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {-2.5, "-2.5"},        {123456789.0, "123456789"},
               {0, "0"},       {1.5e-300, "1.5e-300"}};
  for (const auto& c : cases) EXPECT_EQ(Number::Of(c.v).text(), c.want);
}

}  // namespace
}  // namespace json
