// The eight masking replacements, the destination masking and the line cleaning.
#include "service/internal/logs/mask.hpp"

#include <array>

#include "base/regex/regex.hpp"
#include "net/address.hpp"
#include "net/url/url.hpp"

namespace logs {
namespace {

using regex::Match;
using regex::Pattern;

constexpr size_t kWordCut = 8192;
constexpr size_t kWordCutFloor = 4096;
constexpr size_t kLineMax = 2048;
constexpr std::string_view kEllipsis = "…";

// The patterns, compiled once. The IPv6 pattern also takes a dotted IPv4 tail, so that a mapped address such as
// ::ffff:203.0.113.5 is masked as one address and leaves none of its octets behind.
struct Patterns {
  Pattern links{R"re((?i)\b(?:https?|vless|vmess|trojan|ss|hysteria2?|tuic|wss?)://[^\s"'<>\x60]+)re"};
  Pattern secrets{
      R"re((?i)("?\b(?:password|passwd|secret|private_?key|public_?key|short_?ids?|uuid|id|sub_?url|token|hwid|x-hwid|authorization|cookie)"?\s*[:=]\s*"?)([^\s",}\]]+))re"};
  Pattern uuids{R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re"};
  Pattern macs{R"re((?i)\b[0-9a-f]{2}(?:[:-][0-9a-f]{2}){5}\b)re"};
  Pattern ipv6{R"re((?i)\[?(?:[0-9a-f]{0,4}:){2,7}(?:(?:\d{1,3}\.){3}\d{1,3}|[0-9a-f]{0,4})(?:%[0-9a-z]+)?\]?)re"};
  Pattern ipv4{R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"};
  Pattern hex{R"re((?i)\b[0-9a-f]{24,}\b)re"};
  Pattern tokens{R"re([A-Za-z0-9+_-]{32,}={0,2})re"};
  Pattern destinations{R"re((?i)\b(tcp|udp):([a-z0-9_-]+(?:\.[a-z0-9_-]+)*\.[a-z][a-z0-9-]{1,62})\.?:(\d{1,5})\b)re"};
  Pattern lookups{R"re((?i)\blookup ([a-z0-9_-]+(?:\.[a-z0-9_-]+)*\.[a-z][a-z0-9-]{1,62})\.?\b)re"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed: logging may go on during exit
  return *p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isLoopbackOrUnspecified(const net::IpAddress& ip) { return ip.IsLoopback() || ip.IsUnspecified(); }

// Bytes that the URL grammar does not allow but that links in logs do carry (non-ASCII text, braces, pipes) are
// escaped before parsing, so that a link is judged by its structure; our own masked output ("https://host/…") then
// reads back as the same link, and masking twice changes nothing.
std::string escapeLoose(std::string_view link) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(link.size());
  for (char ch : link) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || ch == '{' || ch == '}' || ch == '|' || ch == '\\' || ch == '^') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string maskURL(std::string_view link) {
  auto u = url::Parse(escapeLoose(link));
  if (!u || u->host.empty()) return "ссылка…";
  const std::string& scheme = u->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return scheme + "://…";

  std::string host = u->HostName();
  std::string port = u->port.value_or("");
  bool masked = false;
  if (auto ip = net::IpAddress::Parse(host); ip && !ip->IsLoopback()) {
    host = "x.x.x.x";
    masked = true;
  }
  std::string out = scheme + "://" + host;
  if (!port.empty() && !masked) out += ":" + port;
  bool deep = (!u->path.empty() && u->path != "/") || (u->query && !u->query->empty());
  if (deep) out += "/…";
  return out;
}

std::string maskIPv6(std::string_view match) {
  std::string_view s = match;
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (auto zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
  if (std::count(s.begin(), s.end(), ':') < 2) return std::string(match);
  auto ip = net::IpAddress::Parse(s);
  if (!ip || !ip->IsV6() || isLoopbackOrUnspecified(*ip)) return std::string(match);
  return "x:x::x";
}

std::string maskIPv4(std::string_view match) {
  auto ip = net::IpAddress::Parse(match);
  if (!ip || !ip->IsV4() || isLoopbackOrUnspecified(*ip)) return std::string(match);
  return "x.x.x.x";
}

std::string shortened(std::string_view match) {
  if (match.size() <= 4) return std::string(kEllipsis);
  return std::string(match.substr(0, 4)) + std::string(kEllipsis);
}

std::string maskB64(std::string_view match) {
  bool digit = false, letter = false;
  for (char c : match) {
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (!digit || !letter) return std::string(match);
  return shortened(match);
}

bool isSeparator(char c) {
  static constexpr std::string_view kSeparators = " \t\"',;{}[]()<>";
  return kSeparators.find(c) != std::string_view::npos;
}

std::string_view cutWord(std::string_view line) {
  if (line.size() <= kWordCut) return line;
  for (size_t i = kWordCut; i-- > kWordCutFloor;) {
    if (isSeparator(line[i])) return line.substr(0, i);
  }
  return CutAtCharacter(line, kWordCut);
}

}  // namespace

std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Back off continuation bytes only: the cut then falls before the character it would split. Invalid bytes earlier
  // in the line do not shorten it further.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return text.substr(0, cut);
}

std::string Mask(std::string_view text) {
  if (text.empty()) return std::string(text);
  const Patterns& p = patterns();
  std::string s = p.links.ReplaceAll(text, [](const Match& m) { return maskURL(m.text); });
  s = p.secrets.ReplaceAll(s, [](const Match& m) { return std::string(m.Group(1)) + std::string(kEllipsis); });
  s = p.uuids.ReplaceAll(s, [](const Match&) { return std::string("uuid…"); });
  s = p.macs.ReplaceAll(s, [](const Match&) { return std::string("xx:xx:xx:xx:xx:xx"); });
  s = p.ipv6.ReplaceAll(s, [](const Match& m) { return maskIPv6(m.text); });
  s = p.ipv4.ReplaceAll(s, [](const Match& m) { return maskIPv4(m.text); });
  s = p.hex.ReplaceAll(s, [](const Match& m) { return shortened(m.text); });
  s = p.tokens.ReplaceAll(s, [](const Match& m) { return maskB64(m.text); });
  return s;
}

std::string MaskDest(std::string_view text, const KeepHost& keep) {
  const Patterns& p = patterns();
  std::string s = p.destinations.ReplaceAll(text, [&](const Match& m) {
    if (keep && keep(lower(m.Group(2)))) return std::string(m.text);
    return std::string(m.Group(1)) + ":…:" + std::string(m.Group(3));
  });
  return p.lookups.ReplaceAll(s, [&](const Match& m) {
    if (keep && keep(lower(m.Group(1)))) return std::string(m.text);
    return std::string("lookup …");
  });
}

std::string Clean(std::string_view line, const KeepHost& keep) {
  std::string s = Mask(cutWord(line));
  if (keep) s = MaskDest(s, keep);
  if (s.size() <= kLineMax) return s;
  std::string out(CutAtCharacter(s, kLineMax));
  out += kEllipsis;
  return out;
}

}  // namespace logs
