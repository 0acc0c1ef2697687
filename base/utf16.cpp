// UTF-8 <-> UTF-16 conversion with replacement of what is not well formed.
#include "base/utf16.hpp"

#include <cstdint>

namespace base {
namespace {

// Converts text one code point at a time in both directions, so neither direction fails: bad input
// turns into U+FFFD and the loop goes on. Two templates hold the loops, and the four public
// functions only choose the unit type. No state outlives a call.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; a malformed sequence yields U+FFFD and advances past its maximal
// valid prefix (at least one byte), as the Unicode standard recommends.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). The unsigned cast matters because a signed char would
  // make bytes from 0x80 up negative and pass them as ASCII.
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Only the second byte has a narrowed range: this rejects overlong forms, surrogates (after
    // ED) and values past U+10FFFF (after F4). E0 80 80 thus gives three U+FFFD, one per byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    auto b = static_cast<uint8_t>(s[i]);
    // The offending byte is not consumed, so the next call decodes it afresh: E2 82 41 gives
    // U+FFFD, then "A".
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <typename Unit>
std::basic_string<Unit> toUnits(std::string_view utf8) {
  std::basic_string<Unit> out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = decodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, giving D83D and DE00.
      out += static_cast<Unit>(0xD800 + (cp >> 10));
      out += static_cast<Unit>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<Unit>(cp);
    }
  }
  return out;
}

template <typename Unit>
std::string fromUnits(std::basic_string_view<Unit> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = static_cast<char16_t>(units[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      char32_t next = static_cast<char16_t>(units[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only this unit is replaced; whatever follows an unpaired high surrogate is examined on its
    // own turn.
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) { return toUnits<char16_t>(utf8); }
std::string FromUtf16(std::u16string_view utf16) { return fromUnits<char16_t>(utf16); }
std::wstring Wide(std::string_view utf8) { return toUnits<wchar_t>(utf8); }
std::string Narrow(std::wstring_view wide) { return fromUnits<wchar_t>(wide); }

}  // namespace base
