// The RE2 behind Pattern.
#include "base/regex/regex.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace regex {

struct Pattern::Compiled {
  explicit Compiled(std::string_view pattern) : re(re2::StringPiece(pattern.data(), pattern.size()), options()) {}
  static RE2::Options options() {
    RE2::Options o;
    // RE2 would otherwise print parse errors itself; both ways of building a Pattern report
    // re.error() on their own.
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingUTF8);
    return o;
  }
  RE2 re;
};

Pattern::Pattern(std::string_view pattern) : compiled_(std::make_shared<const Compiled>(pattern)) {
  if (!compiled_->re.ok()) {
    std::fprintf(stderr, "regex: bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 compiled_->re.error().c_str());
    std::abort();
  }
}

base::Result<Pattern> Pattern::Compile(std::string_view pattern) {
  auto compiled = std::make_shared<const Compiled>(pattern);
  if (!compiled->re.ok()) return base::Fail("шаблон: " + compiled->re.error(), base::errc::kInvalid);
  // This private constructor makes no check of its own, so it must be given an expression that has
  // passed ok().
  return Pattern(std::move(compiled));
}

// The whole match is not counted: "(a)|(b)" gives 2, and Find adds one for it.
int Pattern::Groups() const { return compiled_->re.NumberOfCapturingGroups(); }

bool Pattern::Search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled_->re);
}

bool Pattern::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled_->re);
}

// The whole text is passed with a start position, not cut at `from`, so ^ and \b still see what
// stands before it. The views in the result point into text, which must outlive them.
std::optional<Match> Pattern::Find(std::string_view text, size_t from) const {
  // Searching from exactly text.size() is allowed, since an empty match can stand at the very end.
  if (from > text.size()) return std::nullopt;
  int n = Groups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  re2::StringPiece input(text.data(), text.size());
  if (!compiled_->re.Match(input, from, text.size(), RE2::UNANCHORED, pieces.data(), n)) return std::nullopt;
  Match m;
  m.text = std::string_view(pieces[0].data(), pieces[0].size());
  m.offset = static_cast<size_t>(pieces[0].data() - text.data());
  m.groups.reserve(pieces.size());
  for (const auto& p : pieces) {
    // RE2 leaves a null pointer for a group that took no part; a group that matched nothing points
    // into the text and stays present, though empty.
    if (p.data() == nullptr) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string_view(p.data(), p.size()));
    }
  }
  return m;
}

std::vector<Match> Pattern::FindAll(std::string_view text) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (auto m = Find(text, pos)) {
    pos = m->offset + m->text.size();
    // Without this step the same empty match would be found again forever. With "x*" over "ab" the
    // matches stand at 0, 1 and 2, then pos becomes 3 and the loop ends.
    if (m->text.empty()) pos += 1;
    out.push_back(std::move(*m));
    if (pos > text.size()) break;
  }
  return out;
}

namespace {

// The length of the UTF-8 character that starts at text[i] (1 for a stray byte).
size_t charLength(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text counts only the bytes that are there.
  return std::min(n, text.size() - i);
}

}  // namespace

std::string Pattern::ReplaceAll(std::string_view text, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = Find(text, pos);
    if (!m) break;
    out.append(text.substr(pos, m->offset - pos));
    out += fn(*m);
    pos = m->offset + m->text.size();
    // With "x*" replaced by "-", "aя" goes: "-" and "a" at 0, "-" and the two bytes of "я" at 1,
    // "-" at 3, giving "-a-я-".
    if (m->text.empty()) {
      if (pos >= text.size()) return out;
      size_t n = charLength(text, pos);
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace regex
