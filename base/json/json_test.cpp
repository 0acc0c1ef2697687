// Reading and writing JSON trees and records.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace json {
namespace {

struct FixResult {
  std::string action;
  bool ok = false;
  std::string fixId;  // empty when the repair cannot be undone
  static constexpr auto kJson =
      json::Record(json::Member("action", &FixResult::action), json::Member("ok", &FixResult::ok),
                   json::Optional("fixId", &FixResult::fixId));
};

TEST(Record, ReadsAndWritesTheDeclaredShape) {
  auto r = Decode<FixResult>(R"({"ACTION":"proxy.clear","ok":true})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->action, "proxy.clear");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(Encode(*r), R"({"action":"proxy.clear","ok":true})");
}

}  // namespace
}  // namespace json
