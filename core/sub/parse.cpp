// A panel's answer turned into profiles: one proxy-core configuration per server, each kept whole, and the remarks
// of the stub entries by which panels tell a subscription's state.
#include <algorithm>
#include <cmath>

#include "base/crypto/hash.hpp"
#include "base/json/parse.hpp"
#include "base/regex/regex.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/quote.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/sub/sub.hpp"

namespace sub {
namespace detail {
namespace {

using base::Fail;

constexpr size_t kMaxNameRunes = 80;

base::Error notXray(std::string why) { return base::Error(std::move(why)).Wrap(ErrNotXrayJSON.name(), ErrNotXrayJSON); }

bool isSeparator(char32_t c) {
  return text::IsControl(c) || text::IsSpace(c) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

const json::Value* member(const json::Value& v, std::string_view name) {
  const auto* o = v.AsObject();
  return o ? o->FindExact(name) : nullptr;
}

std::string strOf(const json::Value* v) { return v && v->AsString() ? *v->AsString() : std::string(); }

int portOf(const json::Value* v) {
  if (!v) return 0;
  if (const auto* n = v->AsNumber()) {
    auto d = n->Double();
    if (!d || std::trunc(*d) != *d || std::abs(*d) > 1e9) return 0;
    return static_cast<int>(*d);
  }
  if (const auto* s = v->AsString()) {
    auto i = text::ParseInt<int>(text::TrimSpace(*s));
    return i ? *i : 0;
  }
  return 0;
}

// The outbound tagged "proxy", else the first VLESS, VMess or Trojan one.
const json::Value* proxyOutbound(const json::Array& outbounds) {
  const json::Value* first = nullptr;
  for (const auto& o : outbounds) {
    if (!o.AsObject()) continue;
    if (const auto* tag = member(o, "tag"); tag && tag->AsString() && *tag->AsString() == "proxy") return &o;
    auto protocol = text::AsciiLower(strOf(member(o, "protocol")));
    if (!first && (protocol == "vless" || protocol == "vmess" || protocol == "trojan")) first = &o;
  }
  return first;
}

std::pair<std::string, int> endpoint(const json::Value& outbound) {
  const auto* settings = member(outbound, "settings");
  if (!settings || !settings->AsObject()) return {"", 0};
  auto read = [](const json::Value& v) {
    return std::pair{std::string(text::TrimSpace(strOf(member(v, "address")))), portOf(member(v, "port"))};
  };
  for (const char* key : {"vnext", "servers"}) {
    const auto* list = member(*settings, key);
    if (list && list->AsArray() && !list->AsArray()->empty() && list->AsArray()->front().AsObject())
      return read(list->AsArray()->front());
  }
  return read(*settings);
}

struct Stream {
  std::string network = "tcp";
  std::string security = "none";
  std::string sni;
};

Stream streamOf(const json::Value& outbound) {
  Stream s;
  const auto* ss = member(outbound, "streamSettings");
  if (!ss || !ss->AsObject()) return s;
  if (auto n = strOf(member(*ss, "network")); !n.empty()) s.network = text::AsciiLower(n);
  if (auto sec = strOf(member(*ss, "security")); !sec.empty()) s.security = text::AsciiLower(sec);
  const char* settings = s.security == "tls" ? "tlsSettings" : s.security == "reality" ? "realitySettings" : nullptr;
  if (settings) {
    if (const auto* t = member(*ss, settings); t && t->AsObject())
      s.sni = std::string(text::TrimSpace(strOf(member(*t, "serverName"))));
  }
  return s;
}

const regex::Pattern& numberedProxy() {
  static const regex::Pattern p("^proxy-\\d+$");
  return p;
}

// How many outbounds a balancer spreads over, and whether the configuration balances at all.
std::pair<int, bool> balancerMembers(const json::Value& config, const json::Array& outbounds) {
  std::vector<std::string> tags;
  for (const auto& o : outbounds) {
    if (auto t = strOf(member(o, "tag")); !t.empty()) tags.push_back(t);
  }
  bool balanced = std::any_of(tags.begin(), tags.end(), [](const auto& t) { return numberedProxy().FullMatch(t); });
  std::vector<std::string> prefixes;
  if (balanced) prefixes.push_back("proxy");
  const auto* routing = member(config, "routing");
  const auto* balancers = routing ? member(*routing, "balancers") : nullptr;
  if (balancers && balancers->AsArray()) {
    for (const auto& b : *balancers->AsArray()) {
      const auto* sel = member(b, "selector");
      if (!b.AsObject() || !sel || !sel->AsArray()) continue;
      std::vector<std::string> selectors;
      for (const auto& s : *sel->AsArray()) {
        if (auto t = strOf(&s); !t.empty()) selectors.push_back(t);
      }
      bool proxyish = std::any_of(selectors.begin(), selectors.end(),
                                  [](const auto& s) { return std::string_view("proxy").starts_with(s); });
      if (!proxyish) continue;
      prefixes.insert(prefixes.end(), selectors.begin(), selectors.end());
      balanced = true;
    }
  }
  if (!balanced) return {0, false};
  int members = 0;
  for (const auto& t : tags) {
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return t.starts_with(p); })) ++members;
  }
  return {members, true};
}

std::string profileID(std::string_view name, std::string_view host, int port, std::string_view sni) {
  std::string key =
      std::string(name) + "|" + text::AsciiLower(host) + ":" + std::to_string(port) + "|" + text::AsciiLower(sni);
  return text::Hex(crypto::Sha256(crypto::AsBytes(key))).substr(0, 12);
}

std::string kindOf(const Stream& s, bool balanced, int members) {
  std::string kind;
  if (s.network == "ws" || s.network == "httpupgrade")
    kind = "ws";
  else if (s.network == "grpc")
    kind = "grpc";
  else if (s.network == "xhttp" || s.network == "splithttp")
    kind = "xhttp";
  else
    kind = s.security == "reality" ? "reality" : "tcp";
  return balanced && members >= 2 ? "auto" : kind;
}

bool cdnOf(const Stream& s) {
  bool web = s.network == "ws" || s.network == "xhttp" || s.network == "splithttp" || s.network == "httpupgrade";
  return web && s.security == "tls";
}

// Two regional indicators at the start of the name are a flag: its two letters.
std::string countryOf(std::string_view name) {
  auto a = text::DecodeRune(name);
  auto b = text::DecodeRune(name.substr(a.size));
  auto flag = [](char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
  if (!flag(a.code) || !flag(b.code)) return {};
  return {static_cast<char>('A' + (a.code - 0x1F1E6)), static_cast<char>('A' + (b.code - 0x1F1E6))};
}

bool isStubHost(std::string_view host) {
  auto h = text::AsciiLower(host);
  return h.empty() || h == "::" || h == "[::]" || h == "0.0.0.0" || h == "separator.invalid";
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](auto w) { return text.find(w) != std::string_view::npos; });
}

// The elements of the body, each with its own JSON text.
Result<std::vector<std::pair<json::Value, std::string>>> elements(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(notXray("битый JSON"));
  std::vector<std::pair<json::Value, std::string>> out;
  if (body.front() == '{') {
    out.emplace_back(std::move(*doc), std::string(body));
    return out;
  }
  if (!doc->AsArray()) return Fail(notXray("битый JSON"));
  for (auto& e : *doc->AsArray()) {
    auto span = e.span();
    out.emplace_back(std::move(e), std::string(body.substr(span.begin, span.end - span.begin)));
  }
  return out;
}

}  // namespace

std::string CleanName(std::string_view remark) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < remark.size();) {
    auto r = text::DecodeRune(remark.substr(i));
    bool invalid = r.code == text::kReplacement && r.size == 1;  // a real U+FFFD takes three bytes
    if (!invalid && isSeparator(r.code)) {
      pending = !out.empty();
    } else if (!invalid) {
      if (pending) out += ' ';
      pending = false;
      out.append(remark.substr(i, r.size));
    }
    i += r.size;
  }
  if (text::RuneCount(out) > kMaxNameRunes) return std::string(text::TrimSpace(text::CutRunes(out, kMaxNameRunes)));
  return out;
}

Result<Parsed> Parse(std::string_view raw) {
  if (raw.size() > 2 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  auto body = text::TrimSpace(raw);
  if (body.empty()) return Fail(notXray("пустой ответ"));
  if (body.front() == '<') return Fail(notXray("пришла страница HTML"));
  if (body.front() != '[' && body.front() != '{') return Fail(notXray("чужой формат"));
  auto list = elements(body);
  if (!list) return Fail(list.error());

  Parsed out;
  std::vector<std::string> seen;
  bool any = false;
  for (const auto& [config, text] : *list) {
    if (!config.AsObject()) continue;
    const auto* outbounds = member(config, "outbounds");
    if (!outbounds || !outbounds->AsArray()) continue;
    any = true;
    const auto* remarks = member(config, "remarks");
    std::string name = CleanName(remarks && remarks->AsString() ? *remarks->AsString() : "");
    const auto* outbound = proxyOutbound(*outbounds->AsArray());
    auto [host, port] = outbound ? endpoint(*outbound) : std::pair<std::string, int>{"", 0};
    if (!outbound || isStubHost(host) || port < 1 || port > 65535) {
      out.stubs.push_back(name);
      continue;
    }
    Stream stream = streamOf(*outbound);
    if (name.empty()) name = host;
    std::string id = profileID(name, host, port, stream.sni);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto [members, balanced] = balancerMembers(config, *outbounds->AsArray());
    out.profiles.push_back(Profile{.ID = id,
                                   .Name = name,
                                   .Kind = kindOf(stream, balanced, members),
                                   .CDN = cdnOf(stream),
                                   .Balancer = balanced,
                                   .Country = countryOf(name),
                                   .Config = text});
  }
  if (!any) return Fail(notXray("нет ни одного конфига xray"));
  return out;
}

base::Error ClassifyStubs(const std::vector<std::string>& remarks) {
  std::string all = text::ToLower(text::Join(remarks, " | "));
  auto bare = [](const base::ErrorKind& k) { return base::Error(k.name(), k); };
  if (containsAny(all, {"устройств", "device", "hwid"})) return bare(ErrNoDeviceSlot);
  if (containsAny(all, {"истек", "истёк", "expired", "продли"})) return bare(ErrExpired);
  if (containsAny(all, {"трафик", "доступ ограничен", "traffic", "limited"})) return bare(ErrTrafficLimit);
  if (containsAny(all, {"подписка недействительна"})) {
    return base::Error("заглушка «Подписка недействительна»").Wrap(ErrLinkGone.name(), ErrLinkGone);
  }
  return notXray("в подписке нет серверов");
}

}  // namespace detail

std::string Profile::Text() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return ID + " " + text::Quote(Name) + " (" + Kind + ", cdn=" + flag(CDN) + ", balancer=" + flag(Balancer) + ")";
}

std::string Subscription::Text() const {
  std::string until = ExpiresAt == WallTime{} ? "бессрочно" : "до " + text::FormatRfc3339(ExpiresAt);
  return "подписка: профилей " + std::to_string(Profiles.size()) + ", " + until + ", трафик " +
         std::to_string(UploadBytes + DownloadBytes) + "/" + std::to_string(TotalBytes);
}

}  // namespace sub
