// Hex and Base64 (RFC 4648), strict on reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace text {

// Lower-case hex.
std::string Hex(std::span<const uint8_t> bytes);
// The same digits appended to `out` in place: for a key written into a buffer whose room is reserved, so that no
// loose copy of it is left behind.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
// Either case; an odd length or a character that is no hex digit is an error.
base::Result<std::vector<uint8_t>> ParseHex(std::string_view s);

enum class Base64Alphabet { kStandard, kUrl };
enum class Base64Padding { kPadded, kUnpadded };

std::string Base64(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                   Base64Padding padding = Base64Padding::kPadded);
inline std::string Base64(std::string_view s, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded) {
  return Base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), alphabet, padding);
}
// Strict: only the alphabet's characters (no white space, no line breaks), padding exactly as the option says, and
// the unused bits of the last character zero, so every text has one reading.
base::Result<std::vector<uint8_t>> ParseBase64(std::string_view s, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                               Base64Padding padding = Base64Padding::kPadded);

}  // namespace text
