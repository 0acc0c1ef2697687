// The parts of record reading that do not depend on the record's type.
#include "base/json/record.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace json {

Result<Raw> Raw::From(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  // The parsed tree serves only as a check; the text is kept as given, white space around the
  // value included.
  return Raw(std::string(text));
}

Raw Raw::Of(const Value& v) { return Raw(Write(v)); }

Result<Value> Raw::Parse() const {
  // Empty text is no JSON value and would fail as truncated, so a Raw that was never set reads as
  // null.
  if (text_.empty()) return Value();
  return json::Parse(text_);
}

namespace detail {

// The path is copied into the message, so callers must build the error before they Pop. An index
// takes no dot: rows, 2, id gives "rows[2].id".
Error ReadContext::Fail(std::string_view what) const {
  std::string path;
  for (const auto& p : path_) {
    if (const auto* name = std::get_if<std::string_view>(&p)) {
      if (!path.empty()) path.push_back('.');
      path += text::ToValidUtf8(*name);
    } else {
      path += fmt::format("[{}]", std::get<size_t>(p));
    }
  }
  if (path.empty()) return Error(fmt::format("json: {}", what), kMismatch);
  return Error(fmt::format("json: {}: {}", path, what), kMismatch);
}

Error ReadContext::Mismatch(std::string_view wanted, const Value& got) const {
  return Fail(fmt::format("ожидалось: {}, а пришло: {}", wanted, TypeName(got.type())));
}

std::string FoldName(std::string_view name) { return text::Fold(name); }

bool SameName(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

// Checks the 64-bit range only; the integer Codec then narrows, so 300 passes here but fails for
// int8_t.
Result<int64_t> ToInt64(const Number& n) { return n.Int64(); }
Result<uint64_t> ToUint64(const Number& n) { return n.Uint64(); }

}  // namespace detail
}  // namespace json
