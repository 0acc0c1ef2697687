// Records declared once: reading, writing, kept members, optional members and errors that name the member.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace json {
namespace {

enum class Severity { kCritical, kWarn, kInfo };
// The parameter only selects the overload for this enum; its value is not read.
constexpr auto JsonNames(Severity) {
  return Names<Severity>({{Severity::kCritical, "critical"}, {Severity::kWarn, "warn"}, {Severity::kInfo, "info"}});
}

// All three are plain members, so they are written even when empty or false, as "title":"" and
// "risky":false in the tests below.
struct FixRef {
  std::string action;
  std::string title;
  bool risky = false;
  static constexpr auto kJson =
      Record(Member("action", &FixRef::action), Member("title", &FixRef::title), Member("risky", &FixRef::risky));
};

// fix and fixes are optional and vanish from the output when empty, while the first four members
// are always written. Members that match no declared name land in extra and are written last,
// sorted by name.
struct Finding {
  std::string id;
  Severity severity = Severity::kInfo;
  std::string title;
  std::string detail;
  std::optional<FixRef> fix;
  std::vector<FixRef> fixes;
  Ordered<Raw> extra;
  static constexpr auto kJson =
      Record(Member("id", &Finding::id), Member("severity", &Finding::severity), Member("title", &Finding::title),
             Member("detail", &Finding::detail), Optional("fix", &Finding::fix), Optional("fixes", &Finding::fixes),
             Unknown(&Finding::extra, UnknownOrder::kByName));
};

// Has no place for unknown members, so what it does not declare is lost when it is written again.
struct Check {
  std::string id;
  std::optional<bool> ok;  // always written: true, false or null
  static constexpr auto kJson = Record(Member("id", &Check::id), Member("ok", &Check::ok));
};

// Holds Findings, which have an extra of their own, so unknown members are kept separately at each
// level. Here Unknown is given no order.
struct Report {
  std::string id;
  int64_t createdAt = 0;
  std::vector<Finding> findings;
  std::vector<Check> checks;
  Ordered<Raw> extra;
  static constexpr auto kJson =
      Record(Member("id", &Report::id), Member("createdAt", &Report::createdAt), Member("findings", &Report::findings),
             Member("checks", &Report::checks), Unknown(&Report::extra));
};

TEST(Record, KeepsUnknownMembersAndWritesThemAfterItsOwn) {
  auto f = Decode<Finding>(
      R"({"ID":"proxy.stale","severity":"warn","title":"t","detail":"d","zeta":1.50,"Alpha":{"x" : [1, "é"]}})");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->id, "proxy.stale");  // matched without case, so not kept
  ASSERT_EQ(f->extra.size(), 2u);
  // extra holds members in the order of the input, so "Alpha" comes second here. Sorting by name
  // happens only on writing, where it precedes "zeta".
  EXPECT_EQ(f->extra[1].second.text(), R"({"x" : [1, "é"]})");  // byte for byte
  // Writing drops the spaces inside kept values but leaves the spelling of numbers alone: 1.50
  // does not become 1.5.
  EXPECT_EQ(Encode(*f), R"({"id":"proxy.stale","severity":"warn","title":"t","detail":"d",)"
                        R"("Alpha":{"x":[1,"é"]},"zeta":1.50})");

  // Kept members pass through a record that holds the record.
  std::string report = R"({"id":"r1","createdAt":1700000000,"findings":[{"id":"a","severity":"info","title":"",)"
                       R"("detail":"","new":true}],"checks":[{"id":"c","ok":null}],"future":{"v":2}})";
  auto r = Decode<Report>(report);
  ASSERT_TRUE(r) << r.error().Message();
  // The input is already compact and in declared order, so the round trip must give the identical
  // string, with "new" still inside its finding, "future" at the end and "ok" as null.
  EXPECT_EQ(Encode(*r), report);
}

TEST(Record, WithoutUnknownMembersWritesExactlyTheDeclaredOnes) {
  // fixes stays empty and is left out, while the fix that is present writes all its members,
  // including those not set here.
  Finding f{.id = "x", .severity = Severity::kCritical, .fix = FixRef{.action = "a"}};
  EXPECT_EQ(Encode(f), R"({"id":"x","severity":"critical","title":"","detail":"",)"
                       R"("fix":{"action":"a","title":"","risky":false}})");
  EXPECT_EQ(Encode(Check{.id = "c"}), R"({"id":"c","ok":null})");
  EXPECT_EQ(Encode(Check{.id = "c", .ok = false}), R"({"id":"c","ok":false})");
}

TEST(Record, TypeMismatchNamesTheMemberPath) {
  // Indexes in the path count from zero, so findings[2] is the third element; the two empty
  // objects before it pass, since missing members are no error. 1.0 is refused for an integer
  // although its value is whole, and 9223372036854775808 is one above the int64_t maximum. An
  // error at the top level has no path.
  struct Case {
    std::string in, message;
  } cases[] = {
      {R"({"findings":[{},{},{"severity":3}]})", "json: findings[2].severity: ожидалось: строка, а пришло: число"},
      {R"({"findings":[{"severity":"fatal"}]})", "json: findings[0].severity: неизвестное значение «fatal»"},
      {R"({"checks":{"id":"x"}})", "json: checks: ожидалось: список, а пришло: объект"},
      {R"({"createdAt":"1"})", "json: createdAt: ожидалось: целое число, а пришло: строка"},
      {R"({"createdAt":1.0})", "json: createdAt: число 1.0 — не целое этого диапазона"},
      {R"({"createdAt":9223372036854775808})", "json: createdAt: число 9223372036854775808 — не целое этого диапазона"},
      {R"([])", "json: ожидалось: объект, а пришло: список"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Report>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(kMismatch));
  }
}

// One member for each supported type, all optional. s starts out non-empty so that a test can tell
// an untouched default from a value that was read.
struct Kinds {
  bool flag = false;
  uint8_t small = 0;
  int32_t i = 0;
  uint64_t big = 0;
  double d = 0;
  Number n;
  std::string s = "default";
  std::vector<int> list;
  std::map<std::string, int> map;
  Ordered<int> ordered;
  std::optional<int> maybe;
  Nullable<std::string> tri;
  Value tree;
  Raw raw;
  static constexpr auto kJson =
      Record(Optional("flag", &Kinds::flag), Optional("small", &Kinds::small), Optional("i", &Kinds::i),
             Optional("big", &Kinds::big), Optional("d", &Kinds::d), Optional("n", &Kinds::n), Optional("s", &Kinds::s),
             Optional("list", &Kinds::list), Optional("map", &Kinds::map), Optional("ordered", &Kinds::ordered),
             Optional("maybe", &Kinds::maybe), Optional("tri", &Kinds::tri), Optional("tree", &Kinds::tree),
             Optional("raw", &Kinds::raw));
};

TEST(Record, ReadsEveryKindOfMember) {
  auto k = Decode<Kinds>(R"({"flag":true,"small":255,"i":-7,"big":18446744073709551615,"d":0.25,"n":"1.50",
    "s":null,"list":[1,2],"map":{"b":2,"a":1},"ordered":{"b":2,"a":1},"maybe":0,"tri":null,"tree":{"x":[]},
    "raw":[ 1 ,2 ]})");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_TRUE(k->flag);
  EXPECT_EQ(k->small, 255);
  // The largest uint64_t has more digits than a double can hold, so this passes only if the number
  // is read as an integer.
  EXPECT_EQ(k->big, UINT64_MAX);
  // Number also accepts a quoted number. It keeps the digits as written, and the output below has
  // them without quotes.
  EXPECT_EQ(k->n.text(), "1.50");
  EXPECT_EQ(k->s, "default");  // null leaves the default
  // Ordered keeps the order of the text, whereas std::map sorts its keys: the same input is
  // written as b, a for "ordered" and as a, b for "map".
  EXPECT_EQ(k->ordered[0].first, "b");
  EXPECT_EQ(k->maybe, 0);
  EXPECT_TRUE(k->tri.null());
  // Raw keeps its spaces in memory; they go only on writing, which gives [1,2].
  EXPECT_EQ(k->raw.text(), "[ 1 ,2 ]");
  EXPECT_EQ(Encode(*k), R"({"flag":true,"small":255,"i":-7,"big":18446744073709551615,"d":0.25,"n":1.50,)"
                        R"("s":"default","list":[1,2],"map":{"a":1,"b":2},"ordered":{"b":2,"a":1},"maybe":0,)"
                        R"("tri":null,"tree":{"x":[]},"raw":[1,2]})");

  // 256 and 2147483648 are each one above the maximum of their type, and -1 is below the range of
  // an unsigned one. A quoted number must be a number to its last character, and 1 does not stand
  // for true.
  EXPECT_FALSE(Decode<Kinds>(R"({"small":256})"));
  EXPECT_FALSE(Decode<Kinds>(R"({"i":2147483648})"));
  EXPECT_FALSE(Decode<Kinds>(R"({"big":-1})"));
  EXPECT_FALSE(Decode<Kinds>(R"({"n":"1.5x"})"));
  EXPECT_FALSE(Decode<Kinds>(R"({"flag":1})"));
}

TEST(Record, OptionalLeavesOutEmptyAndZero) {
  Kinds k;
  // The default of s is not empty, so it must be cleared before the record can be written as {}.
  k.s.clear();
  k.tree = Value();
  EXPECT_EQ(Encode(k), "{}");
  // A Number of zero is left out like an empty one, so "n" is missing from the output expected
  // below.
  k.n = Number::Of(0);
  // A Nullable tells three states apart: absent, null and a value. Only the absent one is left
  // out.
  k.tri = Nullable<std::string>::Null();  // present null is written
  k.maybe = 0;                            // a present optional is written even when zero
  EXPECT_EQ(Encode(k), R"({"maybe":0,"tri":null})");
}

TEST(Record, ExactNamesOnlyWhenAsked) {
  auto loose = Decode<Check>(R"({"Id":"a","OK":true})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->id, "a");
  // With exact names "Id" and "OK" count as unknown and are ignored: id stays empty, and ok comes
  // from the lower-case member.
  auto exact = Decode<Check>(R"({"Id":"a","OK":true,"ok":false})", {.exact_names = true});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id, "");
  EXPECT_EQ(exact->ok, false);
}

TEST(Record, DecodeIntoKeepsWhatTheTextDoesNotName) {
  Kinds k;
  k.i = 5;
  // A list that the text names is replaced, not appended to, so [] must remove this element.
  k.list = {1};
  ASSERT_TRUE(DecodeInto(R"({"s":"new","list":[]})", k));
  EXPECT_EQ(k.i, 5);
  EXPECT_EQ(k.s, "new");
  EXPECT_TRUE(k.list.empty());
}

TEST(Record, BoundsDepth) {
  // The 70 arrays sit inside the object, 71 levels in all: too deep for the default limit but
  // within 100. They belong to an unknown member, which shows that the limit also covers values
  // that are merely kept.
  std::string deep = R"({"id":"x","future":)" + std::string(70, '[') + std::string(70, ']') + "}";
  auto r = Decode<Report>(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTooDeep));
  EXPECT_TRUE(Decode<Report>(deep, {.max_depth = 100}));
}

}  // namespace
}  // namespace json
