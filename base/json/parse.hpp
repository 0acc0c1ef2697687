// Reading JSON text into a Value: bounded in depth, linear in the input, and forgiving of bad UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace json {

// Kinds of parse failure that callers tell apart; each error also carries errc::kInvalid (kTooLarge for depth).
inline constexpr base::ErrorKind kSyntax{"json syntax"};
// A complete value followed by something other than white space.
inline constexpr base::ErrorKind kTrailingData{"json trailing data"};
// The text ended inside a value.
inline constexpr base::ErrorKind kTruncated{"json truncated"};
// Deeper nesting than the bound allows.
inline constexpr base::ErrorKind kTooDeep{"json too deep"};

// Generous for configuration trees; records use a tighter bound (DecodeOptions).
inline constexpr int kTreeDepth = 512;

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused.
  int max_depth = kTreeDepth;
};

// One JSON value (RFC 8259), with only white space around it. Strings come out as valid UTF-8: bytes that are not
// UTF-8, and lone surrogates written as \u escapes, become U+FFFD. Numbers keep their text.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// What could be read of a text that may be cut or damaged: the value so far (open arrays and objects closed, a
// member whose value did not arrive left out) beside the error that ended the reading.
struct Partial {
  Value value;
  Status status;
};
Partial ParsePartial(std::string_view text, const ParseOptions& options = {});

}  // namespace json
