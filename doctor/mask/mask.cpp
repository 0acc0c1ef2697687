// The masking patterns and the order in which they apply.
#include "doctor/mask/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"
#include "doctor/mask/publics.hpp"
#include "net/address.hpp"

namespace doctor::mask {
namespace {

using regex::Match;
using regex::Pattern;

// Replaces private parts of texts with fixed marks by running regular expressions in a set order,
// each pass working on the result of the one before. Some matches go to a callback that may put
// the text back, as for netmasks and public resolvers. A Masker adds the private values of one run
// on top, and the report functions carry these text functions through the fields and the extra
// JSON members. The order of the passes matters, since a broad pattern would swallow what a
// narrower one should mark. The marks are chosen so that a second run leaves them as they are.
constexpr std::string_view kLinkMark = "‹ссылка›";
constexpr std::string_view kRestMark = "/‹…›";
constexpr std::string_view kCredentialMark = "‹…›@";
constexpr std::string_view kMailMark = "‹почта›";
constexpr std::string_view kUuidMark = "‹UUID›";
constexpr std::string_view kUserMark = "‹пользователь›";
constexpr std::string_view kSidMark = "S-1-5-21-‹…›";
constexpr std::string_view kMacMark = "‹MAC›";
constexpr std::string_view kKeyMark = "‹ключ›";
constexpr std::string_view kHexMark = "‹…›";
constexpr std::string_view kIPv4Mark = "x.x.x.x";
constexpr std::string_view kIPv6Mark = "x:x::x";

// Compiled once, never destroyed: masking may run while the program exits. The patterns are the package's table.
struct Patterns {
  Pattern shareLinks{
      R"((?i)\b(?:vless|vmess|trojan|ss|ssr|hysteria2?|hy2|tuic|wireguard|wg|socks5?|happ|incy|v2raytun|streisand|clash|sing-box)://\S+)"};
  // Group 1, the scheme and host, is kept.
  Pattern webLinks{R"re((?i)\b(https?://[^\s/?#"'<>«»]+)[/?#][^\s"'<>«»]*)re"};
  Pattern credentials{R"((?i)\b[^\s:@/]+:[^\s:@/]+@)"};
  Pattern mails{R"((?i)\b[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}\b)"};
  Pattern uuids{R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"};
  Pattern homes{R"re((?i)(/(?:users|home)/)([^/\s"'<>]+))re"};
  // The name may hold spaces, so "Иван Петров" goes whole; it ends at the next separator, comma,
  // semicolon or line end. The mark itself fits the name's class and is replaced by itself on a
  // second run.
  Pattern userFolders{
      R"re((?i)([a-z]:[\\/]+(?:users|documents and settings|пользователи)[\\/]+)([^\\/:*?"<>|\r\n;,]+))re"};
  Pattern sids{R"(S-1-5-21-\d+-\d+-\d+(-\d+)?)"};
  // Group 2 is the address; the groups around it keep what stands beside it.
  Pattern macs{R"((?i)(^|[^0-9a-f:-])((?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2})($|[^0-9a-f:-]))"};
  // Also takes a dotted IPv4 tail, so that a mapped address is masked whole and leaves no octets behind.
  Pattern ipv6{R"((?i)(?:[0-9a-f]{0,4}:){2,7}(?:(?:\d{1,3}\.){3}\d{1,3}|[0-9a-f]{0,4})(?:%[0-9a-z]+)?)"};
  Pattern ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"};
  // The marks hold characters outside this class, so they break a run and are not taken for keys.
  Pattern keys{R"([A-Za-z0-9_+/=-]{32,})"};
  // Decimal digits count as hexadecimal too, so a plain number of eight digits is also hidden.
  Pattern hexWords{R"((?i)\b(?:0x)?[0-9a-f]{8,}\b)"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// The callback keeps a view, not a copy, so the mark must outlive it; the constants above do.
auto constant(std::string_view mark) {
  return [mark](const Match&) { return std::string(mark); };
}

// A netmask: ones from the top, then zeros only.
bool netmask(const net::IpAddress& ip) {
  bool zeros = false;
  for (uint8_t b : ip.bytes()) {
    if (zeros && b != 0) return false;
    if (b == 0xFF) continue;
    if (std::countl_one(b) + std::countr_zero(b) != 8) return false;
    zeros = true;
  }
  return true;
}

bool visible(const net::IpAddress& ip) {
  return ip.IsLoopback() || ip.IsUnspecified() || netmask(ip) || publicResolver(ip);
}

// The pattern is loose and leaves the decision to the parser: "12:30:45" matches but is no
// address, so it comes back as it was. The zone is cut off for parsing and kept when the address
// stays visible. In the mark "x:x::x" the pattern finds "::", the unspecified address, which is
// visible, so the mark survives another run.
std::string maskIPv6(const Match& m) {
  std::string_view s = m.text;
  std::string_view bare = s.substr(0, s.find('%'));
  auto ip = net::IpAddress::Parse(bare);
  if (!ip || visible(*ip)) return std::string(s);
  return std::string(kIPv6Mark);
}

std::string maskIPv4(const Match& m) {
  auto ip = net::IpAddress::Parse(m.text);
  if (!ip || visible(*ip)) return std::string(m.text);
  return std::string(kIPv4Mark);
}

// "S-1-5-21-‹…›", and the last number when there are four.
std::string maskSid(const Match& m) {
  std::string out(kSidMark);
  // The fourth number is an optional group, unset for a SID with three numbers; its hyphen is part
  // of the group.
  if (m.groups.size() > 1 && m.groups[1]) out += std::string(*m.groups[1]);
  return out;
}

std::string maskMac(const Match& m) {
  return std::string(m.Group(1)) + std::string(kMacMark) + std::string(m.Group(3));
}

// A key is a long run that holds at least one letter or digit: a rule of dashes is no secret.
std::string maskKey(const Match& m) {
  bool punctuationOnly = std::all_of(
      m.text.begin(), m.text.end(), [](char c) { return std::string_view("-_=+/").find(c) != std::string_view::npos; });
  return punctuationOnly ? std::string(m.text) : std::string(kKeyMark);
}

}  // namespace

bool publicResolver(const net::IpAddress& ip) {
  static const std::vector<net::IpAddress>* all = [] {
    auto* v = new std::vector<net::IpAddress>();
    // The result is dereferenced at once, so every address in the table must be one that parses.
    for (const Resolver& r : kPublicResolvers) v->push_back(*net::IpAddress::Parse(r.address));
    return v;
  }();
  // The zone of a scoped address does not make it another resolver.
  net::IpAddress bare = ip.Unmap();
  auto same = [&](const net::IpAddress& r) {
    return r.family() == bare.family() && std::ranges::equal(r.bytes(), bare.bytes());
  };
  return std::any_of(all->begin(), all->end(), same);
}

std::string MaskText(std::string_view text) {
  if (text.empty()) return std::string(text);
  const Patterns& p = patterns();
  std::string s =
      p.userFolders.ReplaceAll(text, [](const Match& m) { return std::string(m.Group(1)) + std::string(kUserMark); });
  s = p.sids.ReplaceAll(s, maskSid);
  // A neighbour character taken by one match cannot start the next: a second pass catches adjacent addresses.
  s = p.macs.ReplaceAll(s, maskMac);
  s = p.macs.ReplaceAll(s, maskMac);
  s = p.ipv6.ReplaceAll(s, maskIPv6);
  return p.ipv4.ReplaceAll(s, maskIPv4);
}

std::string sendMask(std::string_view text) {
  if (text.empty()) return std::string(text);
  const Patterns& p = patterns();
  // Whole links go first, before the later passes can replace pieces inside them.
  std::string s = p.shareLinks.ReplaceAll(text, constant(kLinkMark));
  s = p.webLinks.ReplaceAll(s, [](const Match& m) { return std::string(m.Group(1)) + std::string(kRestMark); });
  s = p.credentials.ReplaceAll(s, constant(kCredentialMark));
  s = p.mails.ReplaceAll(s, constant(kMailMark));
  s = p.uuids.ReplaceAll(s, constant(kUuidMark));
  s = p.homes.ReplaceAll(s, [](const Match& m) { return std::string(m.Group(1)) + std::string(kUserMark); });
  s = MaskText(s);
  // Keys come last because their class also covers UUIDs and long SIDs: a UUID has 36 such
  // characters and would get the key mark instead of its own.
  return p.keys.ReplaceAll(s, maskKey);
}

// Uses the same compiled patterns as sendMask, so the two cannot drift apart. A bare key-like run
// is not looked for and gives false.
bool HasLinkOrKey(std::string_view text) {
  const Patterns& p = patterns();
  return p.shareLinks.Find(text) || p.uuids.Find(text) || p.mails.Find(text);
}

std::string MaskLog(std::string_view text) {
  // Hexadecimal words are hidden after sendMask, since hiding them first would replace the 8-digit
  // and 12-digit ends of a UUID and leave its middle unrecognised.
  return patterns().hexWords.ReplaceAll(sendMask(text), constant(kHexMark));
}

namespace {

// Walks the value in place and recurses into arrays and objects, changing keys as well as strings.
// Numbers, booleans and null match no branch and stay.
void maskValue(json::Value& v, const std::function<std::string(std::string_view)>& fn) {
  if (const std::string* s = v.AsString()) {
    v = json::Value(fn(*s));
  } else if (json::Array* a = v.AsArray()) {
    for (json::Value& item : *a) maskValue(item, fn);
  } else if (json::Object* o = v.AsObject()) {
    for (json::Entry& e : *o) {
      e.name = fn(e.name);
      maskValue(e.value, fn);
    }
  }
}

}  // namespace

json::Ordered<json::Raw> maskExtra(const json::Ordered<json::Raw>& extra,
                                   const std::function<std::string(std::string_view)>& fn) {
  if (extra.empty()) return extra;
  json::Ordered<json::Raw> out;
  out.reserve(extra.size());
  for (const auto& [name, raw] : extra) {
    if (raw.empty()) continue;
    auto value = raw.Parse();
    // A member that cannot be parsed is left out rather than copied, because its text could not be
    // passed through fn.
    if (!value) continue;
    maskValue(*value, fn);
    auto again = json::Raw::From(json::Write(*value));
    if (!again) continue;
    out.emplace_back(fn(name), std::move(*again));
  }
  return out;
}

namespace {

// Names that are too common to be anyone's: masking them would blank ordinary words of a report.
constexpr std::string_view kCommonWords[] = {
    "admin", "administrator", "user",      "users",     "guest",   "public",  "default", "home",  "office",   "work",
    "pc",    "desktop",       "laptop",    "computer",  "windows", "network", "wifi",    "wi-fi", "internet", "router",
    "test",  "local",         "localhost", "workgroup", "system",  "owner",   "mobile",  "phone",
};

bool commonWord(std::string_view value) {
  // The value is folded and the table is not, so the table's words must be written in folded,
  // lower-case form.
  std::string folded = text::Fold(value);
  return std::find(std::begin(kCommonWords), std::end(kCommonWords), folded) != std::end(kCommonWords);
}

// Letters are judged by Unicode, so Cyrillic ones bound a word just as Latin ones do.
bool wordRune(char32_t c) { return text::IsLetter(c) || text::IsDigit(c) || c == '_'; }

// Every place where the value stands as a whole word, compared under case folding, replaced by the mark.
std::string replaceWord(std::string_view s, std::string_view value, std::string_view mark) {
  // The value must not be empty: an empty one would match at i without moving it, and the loop
  // would not end. newMasker ensures this by dropping values of one character or less. Matching
  // moves two offsets, j in the text and k in the folded value, because folding may change a
  // character's length in bytes.
  std::string foldedValue = text::Fold(value);
  std::string out;
  size_t i = 0;
  char32_t before = 0;
  while (i < s.size()) {
    // Compare character by character from i, folding each, until the value is consumed.
    size_t j = i, k = 0;
    while (k < foldedValue.size() && j < s.size()) {
      text::Rune r = text::DecodeRune(s.substr(j));
      std::string folded;
      text::AppendRune(folded, text::FoldRune(r.code));
      if (foldedValue.compare(k, folded.size(), folded) != 0) break;
      k += folded.size();
      j += r.size;
    }
    // The value must be used up and have no word character on either side: "Иван" is found in
    // "Иван,", but in "Иванов" the next letter rejects it.
    bool whole = k == foldedValue.size() && !wordRune(before) &&
                 (j == s.size() || !wordRune(text::DecodeRune(s.substr(j)).code));
    if (whole) {
      out += mark;
      // The mark ends in a character that is no part of a word, so the scan goes on as at the
      // start of a text.
      before = 0;
      i = j;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    out.append(s.substr(i, r.size));
    before = r.code;
    i += r.size;
  }
  return out;
}

}  // namespace

std::string_view markOf(std::string_view kind) {
  if (kind == "host") return "‹компьютер›";
  if (kind == "user") return kUserMark;
  if (kind == "wifi") return "‹сеть›";
  // An unknown kind still gets a mark, so its value is hidden all the same.
  return "‹…›";
}

Masker newMasker(const std::vector<Secret>& secrets) {
  Masker m;
  std::vector<std::string> seen;
  for (const Secret& s : secrets) {
    std::string value(text::TrimSpace(s.value));
    // Counts characters and not bytes, so a single Cyrillic letter of two bytes is dropped too.
    if (text::RuneCount(value) <= 1 || commonWord(value)) continue;
    std::string folded = text::Fold(value);
    // The first spelling wins, together with its kind; a later one that differs in case alone is
    // skipped, since replaceWord ignores case anyway.
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(folded);
    m.values_.push_back({s.kind, std::move(value)});
  }
  // Longer values go first: with "Ivan" replaced before "Ivan Home 5G", the longer name would no
  // longer be found and its rest would stay. Length is in bytes, and equal lengths keep their
  // order of arrival.
  std::stable_sort(m.values_.begin(), m.values_.end(),
                   [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  return m;
}

std::string Masker::operator()(std::string_view text) const {
  // With no values kept, the result is exactly MaskText's, which is what MaskReport relies on.
  std::string s = MaskText(text);
  for (const Secret& v : values_) s = replaceWord(s, v.value, markOf(v.kind));
  return s;
}

namespace {

// Takes IPv4 addresses, which the caller has to check first. The bit masks test ranges that end
// inside a byte: 172.20.x.x gives 20 & 0xF0 = 16 and is private, 172.32.x.x gives 32 and is not;
// 100.100.x.x gives 100 & 0xC0 = 64 and is private.
bool ipv4Private(const net::IpAddress& ip) {
  auto b = ip.bytes();
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xC0) == 64);
}

}  // namespace

std::vector<std::string> safeHops(const std::vector<std::string>& hops) {
  static const Pattern hop{R"(^(\d+):(.+)$)"};
  std::vector<std::string> out;
  for (const std::string& h : hops) {
    auto m = hop.Find(h);
    if (!m) continue;
    std::string_view digits = m->Group(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // With leading zeros gone, more than two digits means a number above 64; dropping it here also
    // keeps a huge number from making stoi throw.
    if (digits.size() > 2) continue;
    int n = std::stoi(std::string(digits));
    if (n < 1 || n > 64) continue;
    std::string_view address = m->Group(2);
    // Hidden is the default, so an address that does not parse ends up hidden too. "3:hidden"
    // therefore comes out the same when it is masked again.
    std::string shown = "hidden";
    if (address == "*") {
      shown = "*";
    } else if (auto ip = net::IpAddress::Parse(address); ip && ip->IsV4() && n > 2 && !ipv4Private(*ip)) {
      shown = std::string(address);
    }
    out.push_back(std::string(digits) + ":" + shown);
  }
  return out;
}

void fitLong(ipc::Report& report, size_t limit, const json::EncodeOptions& encoding) {
  if (!report.longReport) return;
  auto size = [&](const auto& v) { return static_cast<int64_t>(json::Encode(v, encoding).size()); };
  if (size(report) <= static_cast<int64_t>(limit)) return;
  ipc::LongReport& lr = *report.longReport;
  lr.truncated = true;
  // The excess is measured with the mark set, so that the mark's own bytes are paid for too.
  int64_t excess = size(report) - static_cast<int64_t>(limit);
  // Each step subtracts what it frees instead of encoding the report again. The added 10 and 8
  // stand for the member's quoted name, its colon and a comma: a detail of 100 plain letters frees
  // 102 + 10 = 112 bytes. The excess is signed, as the last cut may take it below zero.
  for (auto row = lr.rows.rbegin(); row != lr.rows.rend() && excess > 0; ++row) {
    if (!row->detail.empty()) {
      excess -= size(row->detail) + 10;
      row->detail.clear();
    }
    if (excess > 0 && !row->hops.empty()) {
      excess -= size(row->hops) + 8;
      row->hops.clear();
    }
  }
  // Reached with an excess when all details and hops are gone. It stops when no rows are left,
  // even if the rest of the report is still over the limit.
  while (excess > 0 && !lr.rows.empty()) {
    excess -= size(lr.rows.back()) + 1;
    lr.rows.pop_back();
  }
}

void maskLong(ipc::LongReport* r, const std::function<std::string(std::string_view)>& fn) {
  if (r == nullptr) return;
  for (std::string* s :
       {&r->env.client, &r->env.xray, &r->env.os, &r->env.osVersion, &r->env.vpnSign, &r->env.foreignVpn})
    *s = fn(*s);
  for (ipc::LongProvider& p : r->env.providers)
    for (std::string* s : {&p.source, &p.asn, &p.org, &p.country}) *s = fn(*s);
  for (ipc::LongRow& row : r->rows) {
    for (std::string* s : {&row.sec, &row.target, &row.var, &row.out, &row.detail}) *s = fn(*s);
    // Hops go through their own filter instead of fn, because a public address past the second hop
    // is meant to stay readable.
    row.hops = safeHops(row.hops);
  }
  for (ipc::LongSummary& sum : r->summary)
    for (std::string* s : {&sum.sec, &sum.target, &sum.var}) *s = fn(*s);
}

void maskReport(ipc::Report& report, const Masker& masker) {
  auto fn = [&](std::string_view s) { return masker(s); };
  report.summary = fn(report.summary);
  report.extra = maskExtra(report.extra, fn);
  for (ipc::Finding& f : report.findings) {
    f.title = fn(f.title);
    f.detail = fn(f.detail);
    f.extra = maskExtra(f.extra, fn);
  }
  for (ipc::Check& c : report.checks) {
    c.title = fn(c.title);
    c.groupTitle = fn(c.groupTitle);
    c.detail = fn(c.detail);
    c.extra = maskExtra(c.extra, fn);
  }
  if (report.longReport) {
    // sendMask takes out links and keys first, and the masker then adds the private values of this
    // run.
    maskLong(&*report.longReport, [&](std::string_view s) { return fn(sendMask(s)); });
    report.longReport->extra = maskExtra(report.longReport->extra, fn);
  }
  if (report.connLog)
    for (std::string& line : report.connLog->lines) line = fn(sendMask(line));
}

void MaskReport(ipc::Report* report) {
  if (report != nullptr) maskReport(*report, Masker());
}

}  // namespace doctor::mask
