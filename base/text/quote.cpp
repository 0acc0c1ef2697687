// Quoting text for messages and logs, as Go's %q does.
#include "base/text/quote.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace text {

// Walks the text one decoded character at a time and appends either the character itself or an
// escape for it, all between double quotes. DecodeRune decides where characters begin and IsPrint
// which of them may stay as they are.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    char32_t c = r.code;
    // Size 1 marks a byte that failed to decode. A real U+FFFD takes three bytes and is copied as
    // printable text.
    if (c == kReplacement && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.data(), r.size);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace text
