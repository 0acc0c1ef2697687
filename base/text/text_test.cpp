// Text helpers: Unicode, quoting, durations, times, encodings and numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/text/duration.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/quote.hpp"
#include "base/text/strings.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"

namespace text {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Checks the text helpers against fixed inputs and expected results, mostly in tables of cases
// that a loop runs through one function. Cases that must parse use ASSERT before the result is
// dereferenced, so a refusal stops the test instead of reading a missing value. Failure messages
// carry the input, so the broken row can be told from the others. Formatters and parsers are often
// checked against each other on the same values.
TEST(Unicode, FoldsTrimsAndCuts) {
  EXPECT_TRUE(EqualFold("Ёлка", "ёЛКА"));
  EXPECT_TRUE(EqualFold("\u212A", "k"));  // the Kelvin sign folds to k
  EXPECT_FALSE(EqualFold("ß", "ss"));     // simple folding keeps lengths
  EXPECT_FALSE(EqualFold("ab", "a"));
  EXPECT_EQ(ToLower("ПРИВЕТ World"), "привет world");
  EXPECT_EQ(ToUpper("ёж"), "ЁЖ");

  EXPECT_EQ(TrimSpace("\u00a0\t привет мир \u3000\n\u2029"), "привет мир");
  // The stray byte is not a space, so trimming from the right stops at it and keeps it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \u200b"), "\u200b");  // a zero-width space is a format character, not a space

  // Each of these letters takes two bytes, so a limit of 5 has room for two whole letters and the
  // fifth byte goes unused.
  EXPECT_EQ(CutBytes("привет", 5), "пр");
  EXPECT_EQ(CutBytes("привет", 4), "пр");
  EXPECT_EQ(CutBytes("abc", 10), "abc");
  // The emoji takes four bytes and would end at byte 5, one past the limit.
  EXPECT_EQ(CutBytes("a😀", 4), "a");
  EXPECT_EQ(CutRunes("привет", 3), "при");
  EXPECT_EQ(CutRunes("при", 10), "при");
  // Three letters and one undecodable byte, which counts as a character of its own.
  EXPECT_EQ(RuneCount("при\xff"), 4u);
}

// The refused inputs are, in order, an overlong form, a surrogate, a code above 0x10FFFF, a
// cut-off sequence and a lone continuation byte. Each must report size 1, so that a caller steps
// over one bad byte and tries again at the next.
TEST(Unicode, DecodesOnlyValidUtf8) {
  struct Case {
    std::string in;
    char32_t code;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xd0\x96", 0x416, 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kReplacement, 1},
      {"\xed\xa0\x80", kReplacement, 1},
      {"\xf4\x90\x80\x80", kReplacement, 1},
      {"\xe2\x82", kReplacement, 1},
      {"\x80", kReplacement, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.code, c.code) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
  // The byte after \xc3 is "(", which must survive, so only \xc3 is replaced. The surrogate's
  // three bytes each give their own replacement character.
  EXPECT_EQ(ToValidUtf8("a\xc3(b\xed\xa0\x80"), "a\uFFFD(b\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(DecodeLastRune("aж").code, U'ж');
  // Stepping back from the continuation byte reaches "a", which decodes to one byte and does not
  // cover the last one.
  EXPECT_EQ(DecodeLastRune("a\x96").code, kReplacement);
  EXPECT_TRUE(IsPrint(U'ж'));
  // The soft hyphen is a format character and 0x3000 is a wide space; neither counts as printable.
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_TRUE(IsControl(0x85));
  // The tab and \x01 go as controls and \xff goes as an invalid byte, while the properly encoded
  // U+FFFD stays.
  EXPECT_EQ(DropRunes("a\tб\xff\xef\xbf\xbdв\x01", IsControl), "aб\uFFFDв");
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_TRUE(IsFormat(0x202E));
  EXPECT_FALSE(IsFormat(U'ж'));
}

// The row of controls is built with an explicit length of 10, because the zero byte inside it
// would otherwise end the string early. The row with \xd0 ends in a lead byte that has nothing
// after it.
TEST(Quote, EscapesControlsAndBadBytesButKeepsPrintableText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", R"("hello")"},
      {"Привет, мир 😀", R"("Привет, мир 😀")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\a\b\f\n\r\t\v\x00\x1b\x7f", 10), R"("\a\b\f\n\r\t\v\x00\x1b\x7f")"},
      {"bad\xff\xd0", R"("bad\xff\xd0")"},
      {"\u00ad\u2028\u00a0\ue000", R"("\u00ad\u2028\u00a0\ue000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Duration, FormatsInTheShortForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {2500ms, "2.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // Every row is used both ways: the text must parse back to exactly the same count of
  // nanoseconds. The last two rows are the ends of the 64-bit range, where the negative end is one
  // larger in size than the positive one.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

// Units may come in any order and add up, so "1m1h" is 61 minutes. A bare number is refused,
// except for "0".
TEST(Duration, ParsesUnitsAndRefusesTheRest) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {{"1h30m", 90min}, {"-1.5s", -1500ms}, {"300ms", 300ms}, {"1.5us", 1500ns}, {"1.5μs", 1500ns},
               {".5s", 500ms},   {"1.s", 1s},        {"0", 0ns},       {"+5m", 5min},     {"1m1h", 61min}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // "9223372036854775808ns" is one more than the largest count, and "2562048h" is the first whole
  // hour beyond it.
  for (auto bad : {"", "1", "1x", "-", ".", "s", "1 s", "9223372036854775808ns", "2562048h", "1.5.5s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  // The same digits are accepted with a minus, since the range reaches one further below zero. A
  // parser that built the positive value first would overflow here.
  EXPECT_EQ(*ParseDuration("-9223372036854775808ns"), nanoseconds::min());
}

TEST(Time, Rfc3339) {
  // This count of seconds from the start of 1970 is 08:49:37 UTC on 6 November 1994, the moment
  // that most rows below spell in different ways.
  const WallTime t = WallTime(784111777s);
  EXPECT_EQ(FormatRfc3339(t), "1994-11-06T08:49:37Z");
  EXPECT_EQ(FormatRfc3339Nano(t + 250ms), "1994-11-06T08:49:37.25Z");
  EXPECT_EQ(FormatRfc3339Nano(t), "1994-11-06T08:49:37Z");
  // The offset changes both the clock fields and the suffix: 08:49 plus 180 minutes is written as
  // 11:49 with +03:00.
  EXPECT_EQ(FormatRfc3339Millis(t + 250ms, 180min), "1994-11-06T11:49:37.250+03:00");
  EXPECT_EQ(FormatRfc3339Millis(t, -90min), "1994-11-06T07:19:37.000-01:30");
  EXPECT_EQ(FormatRfc3339Millis(t), "1994-11-06T08:49:37.000Z");
  EXPECT_EQ(FormatBasicUtc(t + 250ms), "19941106T084937");
  EXPECT_EQ(FormatBasicUtc(t + 250ms, true), "19941106T084937.250");

  struct Case {
    const char* in;
    WallTime want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", WallTime{}},
      {"1994-11-06T08:49:37Z", t},
      {"1994-11-06t08:49:37z", t},
      {"1994-11-06T11:49:37.5+03:00", t + 500ms},
      {"1994-11-06T07:19:37.000000000123-01:30", t},
      {"2024-02-29T00:00:00Z", WallTime(sys_days(2024y / February / 29))},
  };
  // The row with twelve fraction digits must equal t exactly: its first nine digits are zeros and
  // the last three are below a nanosecond. Its offset brings 07:19:37 back to 08:49:37.
  for (const auto& c : cases) {
    auto got = ParseRfc3339(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (auto bad : {"1994-11-06 08:49:37Z", "1994-13-01T00:00:00Z", "1994-04-31T00:00:00Z", "2023-02-29T00:00:00Z",
                   "1994-11-06T24:00:00Z", "1994-11-06T08:49:60Z", "1994-11-06T08:49:37", "1994-11-06T08:49:37.Z",
                   "1994-11-06T08:49:37+0300", "1994-11-06T08:49:37+24:00", "1994-11-06T08:49:37Z ", "94-11-06",
                   "1497-11-06T08:49:37Z", "2300-01-01T00:00:00Z"}) {  // beyond what the clock can hold
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(Time, HttpDates) {
  const WallTime t = WallTime(784111777s);
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(WallTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (auto form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHttpDate(form);
    ASSERT_TRUE(got) << form;
    EXPECT_EQ(*got, t) << form;
  }
  // A two-digit year below 69 belongs to the 2000s, so 00 means 2000.
  EXPECT_EQ(*ParseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT"), WallTime(sys_days(2000y / January / 1)));
  // This date was really a Wednesday. The row passes because the weekday only has to be a valid
  // name.
  EXPECT_EQ(*ParseHttpDate("Thu Nov 16 08:49:37 1994"), t + days(10));
  // Day padding is strict: the first form wants "06", and the form without commas wants two spaces
  // before a single digit.
  for (auto bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Fun, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                   "Sun, 31 Nov 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994", "", "784111777"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

// The inputs grow by one byte at a time, so they cover each remainder of a length divided by
// three, with two, one and no padding signs.
TEST(Encoding, Base64StrictAndUrlSafe) {
  struct Case {
    std::string in, padded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.in), c.padded);
    auto back = ParseBase64(c.padded);
    ASSERT_TRUE(back) << c.padded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
  // These 16 bits split into the values 62, 63 and 60. The first two are the places where the
  // standard and URL alphabets differ.
  const std::vector<uint8_t> bits = {0xfb, 0xff};
  EXPECT_EQ(Base64(bits), "+/8=");
  EXPECT_EQ(Base64(bits, Base64Alphabet::kUrl, Base64Padding::kUnpadded), "-_8");
  EXPECT_EQ(*ParseBase64("-_8", Base64Alphabet::kUrl, Base64Padding::kUnpadded), bits);
  EXPECT_EQ(*ParseBase64("-_8=", Base64Alphabet::kUrl), bits);
  // "Zh==" has the right shape, but "h" leaves a nonzero bit after the last whole byte. Accepting
  // it would give "f" a second spelling besides "Zg==".
  for (auto bad : {"Zg=", "Zg", "Zh==", "Zm9v\n", "Zm9v====", "-_8=", "Z===", "Zm9=v", " Zm9v"}) {
    EXPECT_FALSE(ParseBase64(bad)) << bad;
  }
  EXPECT_FALSE(ParseBase64("Zg==", Base64Alphabet::kStandard, Base64Padding::kUnpadded));
  // One character carries only six bits, too few for a byte.
  EXPECT_FALSE(ParseBase64("Z", Base64Alphabet::kStandard, Base64Padding::kUnpadded));
  EXPECT_FALSE(ParseBase64("+/8", Base64Alphabet::kUrl, Base64Padding::kUnpadded));
}

TEST(Encoding, Hex) {
  const std::vector<uint8_t> b = {0x00, 0xab, 0xff};
  EXPECT_EQ(Hex(b), "00abff");
  EXPECT_EQ(*ParseHex("00ABff"), b);
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(ParseHex("abc"));
  EXPECT_FALSE(ParseHex("0g"));
}

TEST(Number, ParsesWithoutOverflow) {
  EXPECT_EQ(*ParseInt<int8_t>("127"), 127);
  EXPECT_EQ(*ParseInt<int8_t>("-128"), -128);
  EXPECT_EQ(*ParseInt<int>("+5"), 5);
  EXPECT_EQ(*ParseInt<int>("ff", 16), 255);
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // One above the largest int8_t. The message must say that the number is out of range, not that
  // the text is no number.
  auto over = ParseInt<int8_t>("128");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "число вне диапазона: \"128\"");
  // Base 10 does not skip a "0x" prefix: reading stops after the zero, and the leftover text makes
  // it an error. Spaces, fractions and exponents fail for the same reason or at the first
  // character.
  for (auto bad : {"", " 5", "5 ", "0x10", "1.0", "+-1", "++1", "1e3"}) EXPECT_FALSE(ParseInt<int>(bad)) << bad;
  // Unsigned types refuse any minus, even where the value would be zero.
  EXPECT_FALSE(ParseUint<uint8_t>("-0"));
  EXPECT_FALSE(ParseUint("18446744073709551616"));

  EXPECT_EQ(*ParseDouble("1.5"), 1.5);
  EXPECT_EQ(*ParseDouble("+2e-3"), 0.002);
  // Too small for a double, so the result is zero, while "1e400" below is too large and must be an
  // error.
  EXPECT_EQ(*ParseDouble("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*ParseDouble("inf")));
  for (auto bad : {"", "1e400", "abc", "1,5", " 1", "1 ", "+-1", "-+1"}) EXPECT_FALSE(ParseDouble(bad)) << bad;
}

TEST(Strings, SplitFieldsCutJoin) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string_view>{"a", "b"}));
  // The no-break space separates words like an ordinary one, and runs of spaces give no empty
  // pieces.
  EXPECT_EQ(Fields("  a \u00a0b\tc "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  // Only the first separator cuts; the second stays in the value.
  auto kv = Cut("k=v=w", "=");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "k");
  EXPECT_EQ(kv->second, "v=w");
  EXPECT_FALSE(Cut("kv", "="));
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(AsciiLower("Content-TYPE"), "content-type");
  EXPECT_TRUE(EqualAsciiFold("HTTPS", "https"));
}

}  // namespace
}  // namespace text
