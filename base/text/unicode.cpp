// UTF-8 decoding, case folding, character classes, trimming and cuts that keep whole characters.
#include "base/text/unicode.hpp"

#include <utf8proc.h>

namespace text {
namespace {

// Decodes UTF-8 strictly and builds the other text operations on that. DecodeRune takes one
// character from the front, and callers then drop as many bytes as it reports. A bad byte comes
// back as kReplacement with size 1, so loops move forward on any input; a real U+FFFD has the same
// code but size 3, and the size is what tells them apart. Character classes and case mappings come
// from utf8proc, with ASCII shortcuts in places.
constexpr Rune kInvalid{kReplacement, 1};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Rebuilds the text from code points, so an invalid byte comes out as an encoded U+FFFD, provided
// fn leaves that character alone. The result may be longer or shorter than s.
std::string mapRunes(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    AppendRune(out, fn(r.code));
    s.remove_prefix(r.size);
  }
  return out;
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t code;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2. The
  // low bits of the lead begin the code: 0xD0 0x96 gives 0x10, then 0x10 * 64 + 0x16 = 0x416.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text counts as one bad byte, not as a request for more
  // input.
  if (s.size() < need) return kInvalid;
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return kInvalid;
    code = (code << 6) | (b & 0x3F);
  }
  // min catches overlong forms the lead byte allows: 0xE0 0x80 0x80 decodes to 0, below 0x800. The
  // upper limit is needed since 0xF4 0x90 0x80 0x80 gives 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return {code, need};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {};
  size_t start = s.size() - 1;
  // A character has at most four bytes, so the search for its first byte goes back no further than
  // that.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The character found must end exactly where the text ends. If it is shorter, the last byte
  // belongs to nothing and is reported alone.
  if (start + r.size != s.size()) return kInvalid;
  return r;
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and codes beyond the Unicode range have no valid encoding, so they are written as
  // U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.code == kReplacement && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  // Valid text is copied whole, without being decoded and encoded again.
  if (IsValidUtf8(s)) return std::string(s);
  return mapRunes(s, [](char32_t c) { return c; });
}

std::string DropRunes(std::string_view s, bool (*drop)(char32_t)) {
  std::string out;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    bool invalid = r.code == kReplacement && r.size == 1;  // a real U+FFFD takes three bytes
    // The original bytes are copied, and invalid bytes are dropped whatever the predicate says.
    if (!invalid && !drop(r.code)) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(DecodeRune(s).size);
  return n;
}

char32_t FoldRune(char32_t c) {
  // utf8proc knows full folding; where that maps one character to one, it is also the simple folding. Characters
  // whose full folding is longer (ß -> ss) have no simple folding of their own and fold to themselves.
  utf8proc_int32_t out[4];
  int last = 0;
  // The result is the number of code points needed, or negative on an error. Both a longer folding
  // and an error fall through to returning c unchanged.
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return static_cast<char32_t>(out[0]);
  return c;
}

std::string Fold(std::string_view s) { return mapRunes(s, FoldRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    // Characters are compared, not bytes, so texts of different lengths can match: the Kelvin sign
    // takes three bytes and "k" one. Equal codes skip the folding.
    if (ra.code != rb.code && FoldRune(ra.code) != FoldRune(rb.code)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  // If only one side has ended, it was just a prefix of the other.
  return a.empty() && b.empty();
}

std::string ToLower(std::string_view s) {
  return mapRunes(s,
                  [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s,
                  [](char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); });
}

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // 0x85 (next line) is a control by category, so the test of the space categories below would
  // miss it.
  if (c == 0x85 || c == 0xA0) return true;
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool IsLetter(char32_t c) {
  auto cat = category(c);
  // Relies on the order of utf8proc's constants, where the five letter categories stand together
  // from LU to LO.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t c) { return category(c) == UTF8PROC_CATEGORY_ND; }

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

bool IsFormat(char32_t c) { return category(c) == UTF8PROC_CATEGORY_CF; }

bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  auto cat = category(c);
  // The range covers letters, marks, numbers, punctuation and symbols. Spaces come after it in the
  // enumeration, which is why the ASCII space is accepted separately above.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.code) || (r.code == kReplacement && r.size == 1)) break;
    s.remove_prefix(r.size);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Decoding from the end finds multi-byte spaces such as 0x3000 whole, so the cut does not
    // leave part of one behind.
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.code) || (r.code == kReplacement && r.size == 1)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t next = end + DecodeRune(s.substr(end)).size;
    // The character that would cross the limit is left out entirely. With a limit of 5 and
    // two-byte letters, end stops at 4.
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t end = 0;
  // Stops at whichever comes first, the count or the end of the text; an invalid byte uses up one
  // of max_runes.
  for (size_t n = 0; n < max_runes && end < s.size(); ++n) end += DecodeRune(s.substr(end)).size;
  return s.substr(0, end);
}

}  // namespace text
