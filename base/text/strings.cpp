// Splitting, joining and cutting text.
#include "base/text/strings.hpp"

#include "base/text/unicode.hpp"

namespace text {
namespace {

// Cuts text into views that point into the caller's buffer, so that buffer must outlive the
// pieces. Fields decodes UTF-8 to find white space, while Split and Cut search for plain bytes.
// The two ASCII functions share this mapping, which leaves bytes outside A to Z alone.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The tail is added even when empty: "a," gives "a" and "".
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    bool space = IsSpace(r.code) && !(r.code == kReplacement && r.size == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(s.substr(0, at), s.substr(at + sep.size()));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace text
