// The commands' rules, as pure functions.
#include "desktop/src/commands/rules.hpp"

#include <array>

#include "base/text/unicode.hpp"
#include "desktop/src/procs/procs.hpp"

namespace commands {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <typename F>
void eachRune(std::string_view s, F f) {
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    if (!f(r.code, s.substr(0, r.size))) return;
    s.remove_prefix(r.size);
  }
}

}  // namespace

bool WebappPathSafe(std::string_view rest) {
  std::string path = asciiLower(rest.substr(0, rest.find_first_of("?#")));
  for (auto escape : {"%2e", "%2f", "%5c"}) {
    if (path.find(escape) != std::string::npos) return false;
  }
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    std::string_view piece =
        std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
}

bool LinkAllowed(std::string_view url, const std::vector<std::string>& webHosts) {
  if (url.size() < 8 || url.size() > 2048 || !url.starts_with("https://")) return false;
  bool clean = true;
  eachRune(url, [&](char32_t c, std::string_view) {
    clean = !(text::IsSpace(c) || text::IsControl(c) || c == U'"' || c == U'<' || c == U'>' || c == U'\\' || c == U'`');
    return clean;
  });
  if (!clean) return false;
  std::string_view afterScheme = url.substr(8);
  size_t end = afterScheme.find_first_of("/?#");
  std::string_view authority = afterScheme.substr(0, end);
  if (authority.empty() || authority.front() == '.' || authority.front() == '-' || authority.front() == ':') {
    return false;
  }
  for (char c : authority) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  std::string host = asciiLower(authority);
  bool known = false;
  for (const auto& h : webHosts) known = known || h == host;
  if (!known) return false;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : afterScheme.substr(end);
  bool underApp =
      rest == "/webapp" || rest.starts_with("/webapp/") || rest.starts_with("/webapp?") || rest.starts_with("/webapp#");
  return underApp && WebappPathSafe(rest);
}

bool DoctorActionOk(std::string_view action) {
  if (action.empty() || action.size() > 64) return false;
  bool pieceEmpty = true;
  for (char c : action) {
    if (c == '.') {
      if (pieceEmpty) return false;
      pieceEmpty = true;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    pieceEmpty = false;
  }
  return !pieceEmpty;
}

std::string ReportFileName(std::string_view fileName) {
  std::string kept;
  size_t count = 0;
  eachRune(fileName, [&](char32_t c, std::string_view bytes) {
    if (procs::ForbiddenInName(c)) return true;
    kept += bytes;
    return ++count < 100;
  });
  if (text::TrimSpace(kept).empty()) return "OrvantaVPN-otchet.txt";
  return kept;
}

std::string MaskLogText(std::string_view input) {
  // Controls become spaces, tab and line feed excepted.
  std::u32string chars;
  eachRune(input, [&](char32_t c, std::string_view) {
    chars.push_back(text::IsControl(c) && c != U'\t' && c != U'\n' ? U' ' : c);
    return true;
  });
  auto separator = [](char32_t c) {
    return text::IsSpace(c) || c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U';';
  };
  std::u32string masked;
  for (size_t i = 0; i < chars.size();) {
    if (separator(chars[i])) {
      masked.push_back(chars[i++]);
      continue;
    }
    size_t j = i;
    bool digit = false, letter = false;
    while (j < chars.size() && !separator(chars[j])) {
      digit = digit || (chars[j] >= U'0' && chars[j] <= U'9');
      letter = letter || (chars[j] >= U'a' && chars[j] <= U'z') || (chars[j] >= U'A' && chars[j] <= U'Z');
      ++j;
    }
    if (j - i >= 32 && digit && letter) {
      masked.append(chars, i, 4);
      masked.push_back(U'…');
    } else {
      masked.append(chars, i, j - i);
    }
    i = j;
  }
  if (masked.size() > 8192) masked.resize(8192);
  std::string out;
  for (char32_t c : masked) {
    text::AppendRune(out, c);
    if (c == U'\n') out += "    ";
  }
  return out;
}

std::optional<std::string> WindowLogTail(std::string_view log) {
  constexpr size_t kLimit = 262144, kKeep = 131072;
  if (log.size() <= kLimit) return std::nullopt;
  std::string rest(log.substr(log.size() - kKeep));
  if (size_t feed = rest.find('\n'); feed != std::string::npos) rest.erase(0, feed + 1);
  return rest;
}

}  // namespace commands
