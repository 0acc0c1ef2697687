// Display names: the plain text, then the package's patterns.
#include "doctor/collect/names.hpp"

#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"

namespace doctor::collect {
namespace {

// Turns raw server names into the names shown to users. displayName first reduces the name to
// plain text, then rewords and respaces it with the patterns, and trims separators at the end. The
// patterns run in a fixed order, since the later ones tidy up what the earlier ones insert.
constexpr std::string_view kMobile = "Мобильный интернет";

struct Patterns {
  // The first group takes the character before the word, so that the match cannot begin inside a
  // longer word. That character is part of the match, and the replacement has to put it back.
  regex::Pattern bypassPhrase{
      R"((?i)(^|[^\p{L}])обход\p{L}*(?:\s+(?:глушил|блокиров|цензур|тспу|dpi|bypass|censor|бел\p{L}*\s+спис)\p{L}*)?)"};
  regex::Pattern censorWord{
      R"((?i)(^|[^\p{L}])(?:глушил|блокиров|цензур|тспу|dpi|bypass|censor|бел\p{L}*\s+спис)\p{L}*)"};
  regex::Pattern mobileRepeat{R"(Мобильный интернет(?:\s+Мобильный интернет)+)"};
  regex::Pattern bar{R"(\s*\|\s*)"};
  regex::Pattern spaces{R"(\s+)"};
};

// Compiled once, on the first call, and never destroyed, so the patterns remain usable while the
// program's static objects are torn down.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Pictographs, dingbats, arrows and the marks that join or vary them.
bool emoji(char32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x2300 && c <= 0x23FF) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x20E3 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// Emoji, white space and controls dropped; a run of them between kept characters becomes one space.
std::string plain(std::string_view name) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size();) {
    text::Rune r = text::DecodeRune(name.substr(i));
    i += r.size;
    if (emoji(r.code) || text::IsSpace(r.code) || text::IsControl(r.code)) {
      gap = true;
      continue;
    }
    // A gap becomes a space only when another character is kept after it, so neither end of the
    // result gets one.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    text::AppendRune(out, r.code);
  }
  return out;
}

std::string_view trimSeparators(std::string_view s) {
  // Held as code points, because the dashes and the middle dot take several bytes in UTF-8 and
  // must be compared whole.
  static const std::u32string_view kTrim = U" ·|-–—:,;/";
  auto separator = [](char32_t c) { return kTrim.find(c) != std::u32string_view::npos; };
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (!separator(r.code)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    text::Rune r = text::DecodeLastRune(s);
    if (!separator(r.code)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace

std::string displayName(std::string_view name) {
  std::string s = plain(name);
  if (s.empty()) return s;
  const Patterns& p = patterns();
  auto mobile = [](const regex::Match& m) { return std::string(m.Group(1)) + std::string(kMobile); };
  s = p.bypassPhrase.ReplaceAll(s, mobile);
  s = p.censorWord.ReplaceAll(s, mobile);
  // Has to follow both rewordings: in "Казахстан DPI bypass" each of the two words becomes the
  // phrase, and here the pair becomes one.
  s = p.mobileRepeat.ReplaceAll(s, [](const regex::Match&) { return std::string(kMobile); });
  s = p.bar.ReplaceAll(s, [](const regex::Match&) { return std::string(" · "); });
  s = p.spaces.ReplaceAll(s, [](const regex::Match&) { return std::string(" "); });
  // Trimming comes last because the bar step creates separators too: "| Польша |" has by now
  // become " · Польша · ".
  return std::string(trimSeparators(s));
}

}  // namespace doctor::collect
