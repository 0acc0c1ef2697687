// The "/awg" endpoints and their strict parser: every entry complete and within bounds, or dropped (a list) or
// refused (a single entry).
#include "core/clientapi/awg.hpp"

#include <algorithm>

#include "base/json/take.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "core/clientapi/frame.hpp"

namespace clientapi {

using base::Fail;
using detail::Sentinel;

namespace {

constexpr size_t kCap = 16 * 1024;
constexpr size_t kMaxServers = 8;

base::Error fieldErr(std::string_view key) { return Sentinel(ErrBadResponse, "поле " + std::string(key)); }

// An entry's members as their JSON forms allow; decoded false when one has the wrong form.
struct Entry {
  bool decoded = true;
  std::optional<std::string> id, serverPublicKey, headerProtectionKey, address, dns, allowedIps, endpoint;
  const json::Value* country = nullptr;
  const json::Value* label = nullptr;
  std::optional<bool> applied;
  std::optional<int64_t> mtu, s[4], jc, jmin, jmax, keepalive;
  std::optional<std::string> h[4];  // a range's text; a bare number as its digits
};

Entry decodeEntry(const json::Value& v) {
  Entry e;
  const auto* o = v.AsObject();
  if (!o) return Entry{.decoded = false};
  auto get = [&](const char* name) { return json::Present(*o, name); };
  auto str = [&](const char* name, std::optional<std::string>& out) {
    if (!json::TakeString(*o, name, out)) e.decoded = false;
  };
  auto integer = [&](const char* name, std::optional<int64_t>& out) {
    const auto* m = get(name);
    if (!m) return;
    auto n = m->AsNumber() && m->AsNumber()->IsInteger() ? m->AsNumber()->Int64() : base::Result<int64_t>(Fail("-"));
    n ? void(out = *n) : void(e.decoded = false);  // "не целое число"
  };
  auto range = [&](const char* name, std::optional<std::string>& out) {
    const auto* m = get(name);
    if (!m) return;
    if (m->AsString()) {
      out = *m->AsString();
    } else if (auto n = m->AsNumber() ? m->AsNumber()->Uint64() : base::Result<uint64_t>(Fail("-"));
               n && *n <= UINT32_MAX) {
      out = std::to_string(*n);
    } else {
      e.decoded = false;  // "не диапазон"
    }
  };
  str("id", e.id);
  str("serverPublicKey", e.serverPublicKey);
  str("headerProtectionKey", e.headerProtectionKey);
  str("address", e.address);
  str("dns", e.dns);
  str("allowedIps", e.allowedIps);
  str("endpoint", e.endpoint);
  e.country = get("country");
  e.label = get("label");
  if (!json::TakeBool(*o, "applied", e.applied)) e.decoded = false;
  integer("mtu", e.mtu);
  const char* sk[] = {"s1", "s2", "s3", "s4"};
  for (int i = 0; i < 4; ++i) integer(sk[i], e.s[i]);
  integer("jc", e.jc);
  integer("jmin", e.jmin);
  integer("jmax", e.jmax);
  integer("persistentKeepalive", e.keepalive);
  const char* hk[] = {"h1", "h2", "h3", "h4"};
  for (int i = 0; i < 4; ++i) range(hk[i], e.h[i]);
  return e;
}

std::optional<AWGKey> awgKey(const std::optional<std::string>& text) {
  if (!text || text->size() != 44) return std::nullopt;
  auto bytes = text::ParseBase64(*text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  AWGKey k;
  std::copy(bytes->begin(), bytes->end(), k.bytes.begin());
  if (k.IsZero()) return std::nullopt;
  return k;
}

bool unicastV4(const net::IpAddress& ip) {
  if (!ip.IsV4() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocal()) return false;
  auto b = ip.bytes();
  bool multicast = b[0] >= 224 && b[0] <= 239;
  bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return !multicast && !broadcast;
}

// A comma-separated list: each item parsed, repeats dropped, 1 to max items left.
template <typename T, typename ParseFn>
std::optional<std::vector<T>> awgList(const std::optional<std::string>& text, size_t max, ParseFn parse) {
  if (!text) return std::nullopt;
  std::vector<T> out;
  for (auto item : text::Split(*text, ",")) {
    auto t = text::TrimSpace(item);
    if (t.empty()) return std::nullopt;
    auto v = parse(t);
    if (!v) return std::nullopt;
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  if (out.empty() || out.size() > max) return std::nullopt;
  return out;
}

std::optional<AWGRange> awgRange(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto m = detail::patterns().awgRange.Find(*text);
  if (!m || m->text.size() != text->size()) return std::nullopt;
  auto lo = text::ParseUint<uint64_t>(m->Group(1));
  auto hi = m->groups.size() > 2 && m->groups[2] ? text::ParseUint<uint64_t>(m->Group(2)) : lo;
  if (!lo || !hi || *lo > UINT32_MAX || *hi > UINT32_MAX || *lo < 1 || *hi < *lo) return std::nullopt;
  return AWGRange{static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi)};
}

bool overlap(const AWGRange& a, const AWGRange& b) { return a.Min <= b.Max && b.Min <= a.Max; }

bool goodLabel(std::string_view s) {
  if (s.empty() || !text::IsValidUtf8(s) || text::RuneCount(s) > 32) return false;
  bool letter = false;
  for (size_t i = 0; i < s.size();) {
    auto r = text::DecodeRune(s.substr(i));
    i += r.size;
    if (text::IsLetter(r.code))
      letter = true;
    else if (!text::IsDigit(r.code) && r.code != ' ' && r.code != '-' && r.code != 0xB7)
      return false;
  }
  return letter;
}

std::string awgLabel(const json::Value* country, const json::Value* label, std::string_view id) {
  if (country && country->AsString()) {
    auto c = text::TrimSpace(*country->AsString());
    if (c.size() == 2 && std::isalpha(static_cast<unsigned char>(c[0])) &&
        std::isalpha(static_cast<unsigned char>(c[1])) && static_cast<unsigned char>(c[0]) < 128 &&
        static_cast<unsigned char>(c[1]) < 128) {
      return text::ToUpper(c);
    }
  }
  if (label && label->AsString()) {
    auto l = text::TrimSpace(*label->AsString());
    if (goodLabel(l)) return std::string(l);
  }
  return detail::CountryOf(id);
}

// The entry checked in its fixed order; the first failure names its key.
Result<AWGServer> validate(const Entry& e, bool list) {
  AWGServer s;
  if (list) {
    if (!e.id || !detail::patterns().awgID.FullMatch(*e.id)) return Fail(fieldErr("id"));
    s.ID = *e.id;
  }
  if (!e.applied) return Fail(fieldErr("applied"));
  s.Applied = *e.applied;
  auto spk = awgKey(e.serverPublicKey);
  if (!spk) return Fail(fieldErr("serverPublicKey"));
  s.ServerPublicKey = *spk;
  auto hpk = awgKey(e.headerProtectionKey);
  if (!hpk) return Fail(fieldErr("headerProtectionKey"));
  s.HeaderProtectionKey = *hpk;

  auto address = e.address ? net::Prefix::Parse(text::TrimSpace(*e.address)) : base::Result<net::Prefix>(Fail("-"));
  if (!address || address->bits() != 32 || !unicastV4(address->address())) return Fail(fieldErr("address"));
  s.Address = *address;
  auto dns = awgList<net::IpAddress>(e.dns, 4, [](std::string_view t) -> std::optional<net::IpAddress> {
    auto ip = net::IpAddress::Parse(t);
    return ip && unicastV4(*ip) ? std::optional(*ip) : std::nullopt;
  });
  if (!dns) return Fail(fieldErr("dns"));
  s.DNS = *dns;
  auto allowed = awgList<net::Prefix>(e.allowedIps, 16, [](std::string_view t) -> std::optional<net::Prefix> {
    auto p = net::Prefix::Parse(t);
    return p && p->address().IsV4() ? std::optional(*p) : std::nullopt;
  });
  if (!allowed) return Fail(fieldErr("allowedIps"));
  s.AllowedIPs = *allowed;
  auto ep = e.endpoint ? net::Endpoint::Parse(text::TrimSpace(*e.endpoint)) : base::Result<net::Endpoint>(Fail("-"));
  if (!ep || !unicastV4(ep->ip) || ep->port == 0) return Fail(fieldErr("endpoint"));
  s.Endpoint = *ep;

  struct Bound {
    const char* key;
    const std::optional<int64_t>& value;
    int64_t lo, hi;
    int& out;
  };
  const Bound bounds[] = {
      {"mtu", e.mtu, 576, 1500, s.MTU},
      {"s1", e.s[0], 0, 1024, s.S1},
      {"s2", e.s[1], 0, 1024, s.S2},
      {"s3", e.s[2], 0, 1024, s.S3},
      {"s4", e.s[3], 0, 1024, s.S4},
      {"jc", e.jc, 0, 128, s.Jc},
      {"jmin", e.jmin, 0, 1280, s.Jmin},
      {"jmax", e.jmax, 0, 1280, s.Jmax},
      {"persistentKeepalive", e.keepalive, 0, 3600, s.PersistentKeepalive},
  };
  for (const auto& b : bounds) {
    if (!b.value || *b.value < b.lo || *b.value > b.hi) return Fail(fieldErr(b.key));
    b.out = static_cast<int>(*b.value);
  }
  if (s.Jmax < s.Jmin) return Fail(fieldErr("jmin"));

  AWGRange* hs[] = {&s.H1, &s.H2, &s.H3, &s.H4};
  const char* hk[] = {"h1", "h2", "h3", "h4"};
  for (int i = 0; i < 4; ++i) {
    auto r = awgRange(e.h[i]);
    if (!r) return Fail(fieldErr(hk[i]));
    for (int j = 0; j < i; ++j) {
      if (overlap(*r, *hs[j])) return Fail(fieldErr(hk[i]));
    }
    *hs[i] = *r;
  }
  return s;
}

// The common call: the device key first, then the request; "not_found" means the channel is off at the backend.
Result<json::Value> awgDo(const Client& c, const base::Context& ctx, std::string_view method, std::string_view token,
                          const Body& body) {
  if (!detail::patterns().deviceKey.FullMatch(c.DeviceKey)) return Fail(detail::LocalRefusal("device_not_found"));
  auto answer = c.Do(ctx, method, "/awg", token, body, kCap);
  if (!answer && IsCode(answer.error(), "not_found")) {
    return Fail(answer.error().Wrap(ErrAWGOff.name(), ErrAWGOff));
  }
  return answer;
}

std::string flag(bool b) { return b ? "true" : "false"; }

std::string details(const AWGServer& s) { return "применён " + flag(s.Applied) + ", MTU " + std::to_string(s.MTU); }

std::string tail(const AWGServer& s) {
  return ", DNS " + std::to_string(s.DNS.size()) + ", маршрутов " + std::to_string(s.AllowedIPs.size()) + ", мусор " +
         std::to_string(s.Jc) + "×" + std::to_string(s.Jmin) + "–" + std::to_string(s.Jmax) + ", keepalive " +
         std::to_string(s.PersistentKeepalive) + " с, защита заголовков " + flag(!s.HeaderProtectionKey.IsZero());
}

}  // namespace

namespace detail {

std::string CountryOf(std::string_view address) {
  const auto& servers = product::Get().gameServers;
  const char* countries[] = {"DE", "PL"};
  for (size_t i = 0; i < servers.size() && i < 2; ++i) {
    if (servers[i] == address) return countries[i];
  }
  return {};
}

Result<std::optional<AWGConfig>> ParseAWG(const json::Value& answer) {
  Fields top(&answer);
  auto hasKey = top.boolean("hasKey");
  auto publicKey = top.str("publicKey");
  const auto* servers = top.any("servers");
  if (top.bad()) return Fail(BadFields());
  if (!hasKey) return Fail(Sentinel(ErrBadResponse, "нет поля hasKey"));
  if (!*hasKey) return std::optional<AWGConfig>();
  auto key = awgKey(publicKey);
  if (!key) return Fail(fieldErr("publicKey"));

  AWGConfig cfg;
  cfg.PublicKey = *key;
  if (!servers || servers->IsNull()) {
    Entry e = decodeEntry(answer);
    if (!e.decoded) return Fail(BadFields());
    auto s = validate(e, false);
    if (!s) return Fail(s.error());
    s->ID = s->Endpoint.ip.ToString();
    s->Label = CountryOf(s->ID);
    cfg.Servers.push_back(std::move(*s));
  } else {
    if (!servers->AsArray()) return Fail(fieldErr("servers"));
    for (const auto& item : *servers->AsArray()) {
      Entry e = decodeEntry(item);
      auto s = e.decoded && cfg.Servers.size() < kMaxServers ? validate(e, true) : Result<AWGServer>(Fail("-"));
      bool repeat = s && std::any_of(cfg.Servers.begin(), cfg.Servers.end(),
                                     [&](const AWGServer& a) { return a.ID == s->ID || a.Endpoint == s->Endpoint; });
      if (!s || repeat) {
        ++cfg.Skipped;
        continue;
      }
      s->Label = awgLabel(e.country, e.label, s->ID);
      cfg.Servers.push_back(std::move(*s));
    }
    if (cfg.Servers.empty()) return Fail(fieldErr("servers"));
  }
  static_cast<AWGServer&>(cfg) = cfg.Servers.front();
  return std::optional<AWGConfig>(std::move(cfg));
}

}  // namespace detail

std::string AWGKey::Base64() const { return text::Base64(std::span<const uint8_t>(bytes)); }

bool AWGKey::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string AWGRange::Text() const {
  return Min == Max ? std::to_string(Min) : std::to_string(Min) + "-" + std::to_string(Max);
}

bool AWGServer::SameTunnel(const AWGServer& o) const {
  return ID == o.ID && Address == o.Address && DNS == o.DNS && MTU == o.MTU && Endpoint == o.Endpoint &&
         ServerPublicKey == o.ServerPublicKey && HeaderProtectionKey == o.HeaderProtectionKey && S1 == o.S1 &&
         S2 == o.S2 && S3 == o.S3 && S4 == o.S4 && H1 == o.H1 && H2 == o.H2 && H3 == o.H3 && H4 == o.H4 && Jc == o.Jc &&
         Jmin == o.Jmin && Jmax == o.Jmax && PersistentKeepalive == o.PersistentKeepalive && AllowedIPs == o.AllowedIPs;
}

std::string AWGServer::Text() const {
  return "сервер " + (Label.empty() ? "?" : Label) + ": " + details(*this) + ", порт " + std::to_string(Endpoint.port) +
         tail(*this);
}

std::vector<AWGServer> AWGConfig::All() const {
  std::vector<AWGServer> out = Servers.empty() ? std::vector<AWGServer>{static_cast<const AWGServer&>(*this)} : Servers;
  for (auto& s : out) {
    if (s.ID.empty()) s.ID = s.Endpoint.ip.ToString();
  }
  return out;
}

std::string AWGConfig::Text() const {
  auto all = All();
  std::vector<std::string> labels;
  labels.reserve(all.size());
  for (const auto& s : all) labels.push_back(s.Label.empty() ? "?" : s.Label);
  return "AmneziaWG: серверов " + std::to_string(all.size()) + " (" + text::Join(labels, ", ") + "), пропущено " +
         std::to_string(Skipped) + ", " + details(*this) + ", порт сервера " + std::to_string(Endpoint.port) +
         tail(*this);
}

Result<std::optional<AWGConfig>> Client::AWG(const base::Context& ctx, std::string_view token) const {
  auto answer = awgDo(*this, ctx, "GET", token, Body::None());
  if (!answer) return Fail(answer.error());
  return detail::ParseAWG(*answer);
}

Result<AWGConfig> Client::AWGIssue(const base::Context& ctx, std::string_view token, const AWGKey& publicKey) const {
  if (publicKey.IsZero()) return Fail(detail::LocalRefusal("bad_request"));
  auto answer = awgDo(*this, ctx, "POST", token, Body::Value(json::Object{{"publicKey", publicKey.Base64()}}));
  if (!answer) return Fail(answer.error());
  auto cfg = detail::ParseAWG(*answer);
  if (!cfg) return Fail(cfg.error());
  if (!*cfg) return Fail(Sentinel(ErrBadResponse, "ключ не выдан"));
  if (!((*cfg)->PublicKey == publicKey)) return Fail(Sentinel(ErrBadResponse, "в ответе чужой открытый ключ"));
  return std::move(**cfg);
}

Result<clientapi::AWGRevoke> Client::AWGRevoke(const base::Context& ctx, std::string_view token) const {
  auto answer = awgDo(*this, ctx, "DELETE", token, Body::None());
  if (!answer) return Fail(answer.error());
  const auto* o = answer->AsObject();
  const auto* revoked = o ? o->FindExact("revoked") : nullptr;
  const auto* applied = o ? o->FindExact("applied") : nullptr;
  auto n = revoked && revoked->AsNumber() ? revoked->AsNumber()->Int64() : base::Result<int64_t>(Fail("-"));
  if (!n || !applied || !applied->AsBool()) return Fail(Sentinel(ErrBadResponse, "нет полей revoked, applied"));
  if (*n != 0 && *n != 1) return Fail(Sentinel(ErrBadResponse, "revoked не 0 и не 1"));
  return clientapi::AWGRevoke{*n == 1, *applied->AsBool()};
}

}  // namespace clientapi
