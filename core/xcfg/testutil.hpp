// Helpers for the package's tests: parsing built configurations and reaching into them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace xcfg::testing {

inline json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Compact text with sorted members, for comparing a part of a configuration with an expectation.
inline std::string canon(const json::Value& v) { return json::Write(v, {.sort_members = true}); }
inline std::string canon(const char* text) { return canon(parse(text)); }
inline std::string canon(const std::string& text) { return canon(parse(text)); }

// The tags of a list of objects, in order.
inline std::vector<std::string> tagsOf(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : *list.AsArray()) {
    const json::Value* t = v.Find("tag");
    out.push_back(t && t->IsString() ? *t->AsString() : "");
  }
  return out;
}

}  // namespace xcfg::testing
