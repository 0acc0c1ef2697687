// Key/value lines and numbers of tool output.
#include "doctor/collect/kv.hpp"

#include <cstdlib>

#include "base/text/unicode.hpp"
#include "doctor/collect/tables.hpp"

namespace doctor::collect {
namespace {

// Turns the text that system tools print into keys, values and numbers. kvLines cuts the output
// into lines and hands each to splitKV; keyIs and keyHas then compare keys in one normal form,
// with single spaces, trimmed ends and lower case, so the names and prefixes given to them must
// already be in that form. firstNumber and parseTraceTS both convert through readDouble.
std::string normalKey(std::string_view key) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < key.size();) {
    text::Rune r = text::DecodeRune(key.substr(i));
    i += r.size;
    if (text::IsSpace(r.code)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    text::AppendRune(out, r.code);
  }
  return text::ToLower(out);
}

// The whole string must be a number: empty text or anything left after the number gives nothing.
// An exponent too large, as in "1e400", still gives infinity, so the range is the caller's to
// check.
std::optional<double> readDouble(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

std::optional<KeyValue> splitKV(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Later colons stay in the value: "Address: fe80::1" gives "Address" and "fe80::1".
  return KeyValue{std::string(text::TrimSpace(line.substr(0, colon))),
                  std::string(text::TrimSpace(line.substr(colon + 1)))};
}

std::vector<KeyValue> kvLines(std::string_view output) {
  std::string text(output);
  std::erase(text, '\r');
  std::vector<KeyValue> out;
  size_t start = 0;
  // The <= lets the piece after the last line end be read as well; when it is empty it has no
  // colon and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto kv = splitKV(std::string_view(text).substr(start, end - start))) out.push_back(std::move(*kv));
    start = end + 1;
  }
  return out;
}

bool keyIs(std::string_view key, std::initializer_list<std::string_view> names) {
  std::string k = normalKey(key);
  for (std::string_view n : names)
    if (k == n) return true;
  return false;
}

bool keyHas(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  std::string k = normalKey(key);
  // The search may resume at the same place because the replacement holds no "ё". Prefixes have to
  // be written with "е" to match.
  for (size_t at = 0; (at = k.find("ё", at)) != std::string::npos;) k.replace(at, std::string_view("ё").size(), "е");
  for (std::string_view p : prefixes)
    if (k.rfind(p, 0) == 0) return true;
  return false;
}

std::optional<double> firstNumber(std::string_view text) {
  auto m = patterns().number.Find(text);
  if (!m) return std::nullopt;
  std::string n(m->text);
  for (char& c : n)
    if (c == ',') c = '.';
  return readDouble(n);
}

std::optional<int64_t> parseTraceTS(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.substr(0, 3) != "ts=") continue;
    auto v = readDouble(std::string(line.substr(3)));
    // Seconds since 2001 up to far beyond any clock: a peer's "ts=1e400" must not overflow the milliseconds.
    if (v && *v > 1e9 && *v < 1e15) return static_cast<int64_t>(*v * 1000);
  }
  return std::nullopt;
}

}  // namespace doctor::collect
