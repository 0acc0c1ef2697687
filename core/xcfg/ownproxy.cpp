// The own proxy: normalisation, the standalone host configuration, and the template form with its DNS servers moved
// to TCP or DNS-over-HTTPS, so that they can pass a proxy that carries no UDP.
#include "core/xcfg/ownproxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json/write.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/assemble.hpp"
#include "core/xcfg/normalize.hpp"
#include "core/xcfg/read.hpp"
#include "net/address.hpp"

namespace xcfg {
namespace {

constexpr std::string_view kRemarks = "Свой прокси";
constexpr std::string_view kNoServerExit = "У этого сервера нет выхода к серверу — выберите другой.";
// Destinations that the standalone form sends out directly, not through the proxy: private,
// shared, loopback, link-local, multicast and broadcast ranges, which have a meaning only on the
// local machine or network.
constexpr std::array<std::string_view, 8> kDirectNets = {"10.0.0.0/8",     "100.64.0.0/10",     "127.0.0.0/8",
                                                         "169.254.0.0/16", "172.16.0.0/12",     "192.168.0.0/16",
                                                         "224.0.0.0/4",    "255.255.255.255/32"};

// Builds an error whose text is shown to the user as it stands, hence without the "xcfg:" prefix
// that the technical errors in hostParts carry.
base::Error userError(std::string_view text) { return base::Error(std::string(text), base::errc::kInvalid); }

base::Error errMainLayout() { return userError("У этого сервера маршруты устроены иначе — выберите другой сервер."); }

std::string_view dohURL(std::string_view resolver) {
  for (const auto& [ip, url] : kDohURLs) {
    if (ip == resolver) return url;
  }
  return {};
}

bool ownLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = net::IpAddress::Parse(host, {.allowZone = true});
  return ip && ip->IsLoopback();
}

// Cuts brackets from both ends, so "[::1]" and "::1" give the same text. The view points into the
// argument, which must outlive it.
std::string_view stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// The limit counts bytes, not characters, since SOCKS5 sends each length in a single byte: 200
// two-byte letters make 400 bytes and are refused. An empty string passes; the rule that both are
// set or both empty is checked separately.
bool badCredential(std::string_view s) { return s.size() > 255 || !text::IsValidUtf8(s) || hasControl(s); }

// Expects a normalised proxy: the user name alone decides whether an account is written, because
// Normalize has made sure that the password is then set too. The tag is the caller's, so in a
// template the existing rules that name the replaced exit still find it.
json::Object proxyOutbound(const OwnProxy& p, std::string_view tag) {
  json::Object server{{"address", p.Host}, {"port", p.Port}};
  if (!p.User.empty()) server.Append("users", json::Array{json::Object{{"user", p.User}, {"pass", p.Pass}}});
  return json::Object{{"tag", tag},
                      {"protocol", p.Type == "http" ? "http" : "socks"},
                      {"settings", json::Object{{"servers", json::Array{std::move(server)}}}}};
}

// The first matching rule wins, so the order matters: IPv6 is blocked, local ranges go direct, and
// the rest reaches the proxy. The UDP block for an HTTP proxy must stand before the last rule,
// which would otherwise send UDP to a proxy that cannot carry it.
json::Object ownRules(const OwnProxy& p) {
  json::Array nets;
  for (std::string_view n : kDirectNets) nets.push_back(n);
  json::Array rules{fieldRule({{"ip", json::Array{"::/0"}}, {"outboundTag", "block"}}),
                    fieldRule({{"ip", std::move(nets)}, {"outboundTag", "direct"}})};
  if (p.Type == "http") rules.push_back(fieldRule({{"network", "udp"}, {"outboundTag", "block"}}));
  rules.push_back(fieldRule({{"network", "tcp,udp"}, {"outboundTag", "proxy"}}));
  return json::Object{
      {"outbounds", json::Array{proxyOutbound(p, "proxy"),
                                json::Object{{"tag", "direct"},
                                             {"protocol", kDirectProtocol},
                                             {"settings", json::Object{{"domainStrategy", "UseIPv4"}}}},
                                json::Object{{"tag", "block"}, {"protocol", "blackhole"}}}},
      {"routing", json::Object{{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}},
      {"dns",
       json::Object{{"servers", json::Array{dohURL("1.1.1.1"), dohURL("8.8.8.8")}}, {"queryStrategy", "UseIPv4"}}},
  };
}

// The template taken apart for editing. outbounds and routing are copies of what top holds, so
// changes to them count only after ownRoutes has set them back into top.
struct HostParts {
  json::Object top;
  json::Array outbounds;
  json::Object routing;
};

// Decodes the template and checks the shapes that later steps rely on. An absent or null routing
// gives an empty object, and null rules are accepted, whereas rules of another type fail.
base::Result<HostParts> hostParts(std::string_view host) {
  auto decoded = decodeObject(host);
  if (!decoded) return base::Fail(decoded.error());
  auto top = pickTop(*decoded);
  if (!top) return base::Fail(top.error());
  HostParts parts{.top = std::move(*top)};
  json::Value* outs = parts.top.FindExact("outbounds");
  if (!outs || !outs->IsArray() || outs->AsArray()->empty()) {
    return base::Fail("xcfg: в конфиге хоста нет выходов", base::errc::kInvalid);
  }
  parts.outbounds = *outs->AsArray();
  // ownMain and ownRoutes dereference each outbound as an object without asking again, so a single
  // entry of another type has to fail here.
  for (size_t i = 0; i < parts.outbounds.size(); ++i) {
    if (!parts.outbounds[i].IsObject()) {
      return base::Fail(fmt::format("xcfg: выход #{} — не объект", i), base::errc::kInvalid);
    }
  }
  if (json::Value* r = parts.top.FindExact("routing"); r && !r->IsNull()) {
    if (!r->IsObject()) return base::Fail("xcfg: routing шаблона — не объект", base::errc::kInvalid);
    parts.routing = *r->AsObject();
  }
  if (const json::Value* rules = parts.routing.FindExact("rules"); rules && !rules->IsNull() && !rules->IsArray()) {
    return base::Fail("xcfg: routing.rules шаблона — не список", base::errc::kInvalid);
  }
  return parts;
}

struct MainOutbound {
  size_t index = 0;
  std::string tag;
};

// Finds the position of the outbound that the proxy will replace. mainExit names the exit by tag
// or by balancer; a balancer gets its own error kind, and a tag is then matched to the first
// outbound that has it and is not of a local protocol.
base::Result<MainOutbound> ownMain(const json::Array& outbounds, const json::Object& routing) {
  auto main = mainExit(outbounds, routing);
  if (!main) return base::Fail(userError(kNoServerExit));
  if (main->member == "balancerTag") return base::Fail(ErrMainBalancer());
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const json::Object& ob = *outbounds[i].AsObject();
    if (textOf(field(ob, "tag")) != main->tag || IsLocalProtocol(protocolOf(ob))) continue;
    // Traffic that no rule matches leaves through the first outbound. If that were another server,
    // replacing only the main exit would leave this traffic outside the proxy, so a main exit
    // further down is accepted only behind a local outbound such as a direct one.
    if (i > 0 && !IsLocalProtocol(protocolOf(*outbounds[0].AsObject()))) return base::Fail(errMainLayout());
    return MainOutbound{i, main->tag};
  }
  return base::Fail(userError(kNoServerExit));
}

// The TCP form of a plain DNS server address.
std::string tcpServer(std::string_view address, int port) {
  // The trimmed view is what gets examined, but an address that cannot be converted is returned
  // exactly as it came in.
  std::string_view a = text::TrimSpace(address);
  std::string lower = text::AsciiLower(a);
  if (a.empty() || lower == "localhost" || lower.starts_with("fakedns")) return std::string(address);
  if (lower.starts_with("udp://")) {
    a.remove_prefix(6);
  } else if (a.find("://") != std::string_view::npos) {
    return std::string(address);
  }
  std::string host(a);
  // A port inside the address overrides the one passed in, which comes from the server's separate
  // port field.
  if (auto hp = net::SplitHostPort(a)) {
    host = hp->host;
    port = hp->port;
  }
  std::string_view bare = stripBrackets(host);
  if (bare.empty()) return std::string(address);
  std::string h = bare.find(':') != std::string_view::npos ? fmt::format("[{}]", bare) : std::string(bare);
  if (port != 0 && port != 53) return fmt::format("tcp://{}:{}", h, port);
  return "tcp://" + h;
}

struct DNSAddress {
  std::string address;
  std::string resolver;  // set when the address became a DNS-over-HTTPS endpoint
};

DNSAddress dnsServer(std::string_view address, int port) {
  std::string r(text::TrimSpace(tcpServer(address, port)));
  if (!text::AsciiLower(r).starts_with("tcp://")) return {r, {}};
  std::string_view rest = std::string_view(r).substr(6);
  std::string host(rest);
  int p = port == 0 ? 53 : port;
  if (auto hp = net::SplitHostPort(rest)) host = hp->host, p = hp->port;
  if (std::string_view url = dohURL(host); !url.empty() && p == 53) return {std::string(url), host};
  return {r, {}};
}

// Gives 0 for a port that is absent, not a whole number or outside 0 to 65535; tcpServer and
// dnsServer read 0 as "not given" and use 53.
int integerPort(const json::Value* v) {
  const json::Number* n = v ? v->AsNumber() : nullptr;
  if (!n || !n->IsInteger()) return 0;
  auto i = n->Int64();
  return i && *i >= 0 && *i <= 65535 ? int(*i) : 0;
}

// Accepts the number 53 and the string "53", as a rule may hold either. A list or range such as
// "53,853" does not count.
bool isPort53(const json::Value* v) {
  if (!v) return false;
  if (v->IsNumber()) return v->AsNumber()->IsInteger() && v->AsNumber()->Int64().value_or(0) == 53;
  return v->IsString() && text::TrimSpace(*v->AsString()) == "53";
}

// DNS-over-HTTPS to a resolver takes the same route as plain DNS to it did.
void dohRules(json::Object& routing, const std::set<std::string>& resolvers) {
  json::Value* rules = routing.FindExact("rules");
  if (!rules || !rules->IsArray() || rules->AsArray()->empty()) return;
  json::Array out;
  for (json::Value& r : *rules->AsArray()) {
    // The original rule is kept, and its HTTPS sibling follows directly after it, so both hold the
    // same place among the other rules.
    out.push_back(r);
    const json::Object* ro = r.AsObject();
    if (!ro || !isPort53(field(*ro, "port"))) continue;
    const json::Value* ip = field(*ro, "ip");
    if (!ip || !ip->IsArray()) continue;
    json::Array matched;
    for (const json::Value& e : *ip->AsArray()) {
      if (e.IsString() && resolvers.contains(*e.AsString())) matched.push_back(e);
    }
    if (matched.empty()) continue;
    json::Object sibling;
    for (const json::Entry& e : *ro) {
      if (text::EqualFold(e.name, "network")) continue;
      if (text::EqualFold(e.name, "ip")) {
        sibling.Append(e.name, matched);
      } else if (text::EqualFold(e.name, "port")) {
        sibling.Append(e.name, "443");
      } else {
        sibling.Append(e.name, e.value);
      }
    }
    sibling.Append("network", "tcp");
    out.push_back(std::move(sibling));
  }
  *rules->AsArray() = std::move(out);
}

void proxyDNS(json::Object& top, json::Object& routing) {
  // A template without servers would get plain UDP ones from the full build, which a proxy without UDP cannot
  // carry: they are written here, and converted as the template's own are.
  json::Object& dns = objField(top, "dns");
  const json::Value* given = field(dns, "servers");
  if (!given || !given->IsArray() || given->AsArray()->empty()) {
    setFold(dns, "servers", json::Array(kDefaultDNSServers.begin(), kDefaultDNSServers.end()));
    if (!dns.FindExact("queryStrategy")) dns.Append("queryStrategy", "UseIPv4");
  }
  // Looked up again because the list may have just been written above; from here on it is a
  // non-empty array.
  json::Value* servers = field(dns, "servers");
  std::set<std::string> resolvers;
  for (json::Value& s : *servers->AsArray()) {
    if (json::Object* so = s.AsObject()) {
      std::string old = textOf(field(*so, "address"));
      DNSAddress d = dnsServer(old, integerPort(field(*so, "port")));
      if (!d.resolver.empty()) resolvers.insert(d.resolver);
      // An address that did not change keeps its port field. Past this line the port is already
      // part of the new address or is the default, so the separate field is removed with the old
      // address.
      if (d.address == old) continue;
      so->EraseFold("address");
      so->EraseFold("port");
      so->Append("address", d.address);
    } else if (s.IsString()) {
      DNSAddress d = dnsServer(*s.AsString(), 0);
      if (!d.resolver.empty()) resolvers.insert(d.resolver);
      s = d.address;
    }
  }
  // Routes need a sibling only when some resolver moved from port 53 to HTTPS.
  if (!resolvers.empty()) dohRules(routing, resolvers);
}

base::Result<json::Object> ownRoutes(const OwnProxy& p, std::string_view host) {
  auto parts = hostParts(host);
  if (!parts) return base::Fail(parts.error());
  auto main = ownMain(parts->outbounds, parts->routing);
  if (!main) return base::Fail(main.error());
  // The whole outbound is replaced, transport settings included, but position and tag stay. The
  // template's rules and its default exit therefore lead to the proxy unchanged.
  parts->outbounds[main->index] = proxyOutbound(p, main->tag);

  if (p.Type == "http") {
    // A plain HTTP proxy carries no UDP: QUIC is blocked so that browsers fall back to TCP at once.
    TagMap tags;
    std::string blockTag;
    for (const json::Value& v : parts->outbounds) {
      std::string tag = textOf(field(*v.AsObject(), "tag"));
      std::string protocol = protocolOf(*v.AsObject());
      tags[tag] = protocol;
      // The first blackhole that has a tag is reused; one without a tag cannot be named by a rule.
      if (blockTag.empty() && protocol == "blackhole" && !tag.empty()) blockTag = tag;
    }
    // The new blackhole goes to the end, because the first outbound is the default exit. uniqueTag
    // steps aside when the template already uses the name, giving for example "kvelo-block-2".
    if (blockTag.empty()) {
      blockTag = uniqueTag(tags, "kvelo-block");
      parts->outbounds.push_back(json::Object{{"tag", blockTag}, {"protocol", "blackhole"}});
      tags[blockTag] = "blackhole";
    }
    json::Value* rules = parts->routing.FindExact("rules");
    if (!rules || !rules->IsArray()) rules = &parts->routing.Set("rules", json::Array());
    json::Array& list = *rules->AsArray();
    // The QUIC block goes before the template's rules, so that none of them can send this traffic
    // to the proxy first. A leading IPv6 block keeps its first place.
    size_t at = blocksIPv6First(list, tags) ? 1 : 0;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at),
                fieldRule({{"network", "udp"}, {"port", "443"}, {"outboundTag", blockTag}}));
  }
  // Changes both objects, so it has to run before routing is moved back into top.
  proxyDNS(parts->top, parts->routing);
  parts->top.Set("outbounds", std::move(parts->outbounds));
  parts->top.Set("routing", std::move(parts->routing));
  return std::move(parts->top);
}

}  // namespace

// Has a kind of its own, so that callers can tell this refusal from the other user-facing errors,
// which are kInvalid.
base::Error ErrMainBalancer() {
  return base::Error("У этого сервера маршруты идут через несколько серверов сразу — выберите обычный сервер.",
                     kMainBalancer);
}

// Works on a copy and returns it only when each check has passed; the first failing check decides
// the text. Type and host are cleaned before they are checked, and the later steps compare the
// cleaned values.
base::Result<OwnProxy> OwnProxy::Normalize() const {
  OwnProxy p = *this;
  p.Type = text::ToLower(text::TrimSpace(Type));
  if (p.Type != "socks5" && p.Type != "http") return base::Fail(userError("Тип прокси — SOCKS5 или HTTP."));

  p.Host = text::ToLower(text::TrimSpace(Host));
  if (p.Host.ends_with('.')) p.Host.pop_back();
  if (p.Host.empty()) return base::Fail(userError("Укажите адрес прокси."));
  // Brackets are removed for parsing only, so "[::1]" is recognised as IPv6 and gets that message
  // instead of the one about a port in the address.
  auto ip = net::IpAddress::Parse(stripBrackets(p.Host), {.allowZone = true});
  if (!ip) {
    if (p.Host.find_first_of(":[]") != std::string::npos) {
      return base::Fail(userError("Адрес без порта и без «http://»: порт — в отдельном поле."));
    }
    if (p.Host.size() > 253 || !IsHostName(p.Host)) {
      return base::Fail(userError("Неверный адрес прокси: только латинские буквы, цифры, точки и дефисы."));
    }
  } else {
    net::IpAddress v4 = ip->Unmap();
    if (!v4.IsV4()) return base::Fail(userError("Адрес IPv6 не подходит — укажите имя или IPv4-адрес прокси."));
    auto b = v4.bytes();
    // The mask picks first bytes 224 to 239, the multicast range: 239 & 0xf0 is 224. The
    // unspecified and broadcast addresses are not single hosts either.
    if (v4.IsUnspecified() || (b[0] & 0xf0) == 224 || v4 == net::IpAddress::V4(255, 255, 255, 255)) {
      return base::Fail(userError("Такой адрес не может быть у прокси."));
    }
    p.Host = v4.ToString();
  }

  if (p.Port < 1 || p.Port > 65535) return base::Fail(userError("Порт прокси — число от 1 до 65535."));
  if (std::find(kReservedPorts.begin(), kReservedPorts.end(), p.Port) != kReservedPorts.end() && ownLoopback(p.Host)) {
    return base::Fail(
        userError("Этот порт на 127.0.0.1 занимает сам Orvanta VPN в режиме прокси — укажите порт своего прокси."));
  }
  if (p.User.empty() != p.Pass.empty()) {
    return base::Fail(userError("Укажите и логин, и пароль — или оставьте оба поля пустыми."));
  }
  if (badCredential(p.User) || badCredential(p.Pass)) {
    return base::Fail(userError("Логин и пароль — до 255 знаков, без переводов строки."));
  }
  // HTTP Basic authentication joins name and password with a colon and splits at the first one, so
  // "u:v" would be read as user "u". SOCKS5 sends them separately and has no such limit.
  if (p.Type == "http" && p.User.find(':') != std::string::npos) {
    return base::Fail(userError("В логине HTTP-прокси не может быть двоеточия."));
  }
  return p;
}

// The proxy is checked before the template is read, so when both are wrong the user sees the
// proxy's error.
base::Result<std::string> OwnProxyHost(const OwnProxy& proxy, std::string_view templateHost) {
  auto p = proxy.Normalize();
  if (!p) return base::Fail(p.error());
  json::Object top;
  if (text::TrimSpace(templateHost).empty()) {
    top = ownRules(*p);
  } else {
    auto routed = ownRoutes(*p, templateHost);
    if (!routed) return base::Fail(routed.error());
    top = std::move(*routed);
  }
  setFold(top, "remarks", kRemarks);
  // Sorted members make the text independent of the order in which the steps above added them.
  return json::Write(json::Value(std::move(top)), {.sort_members = true});
}

// Runs the same two steps as ownRoutes, which has no failing step after them, so for a proxy that
// passes its own checks the answer and the error agree with OwnProxyHost. A blank template is not
// special here: it is decoded like any other text.
base::Status OwnProxyRoutable(std::string_view templateHost) {
  auto parts = hostParts(templateHost);
  if (!parts) return base::Fail(parts.error());
  auto main = ownMain(parts->outbounds, parts->routing);
  if (!main) return base::Fail(main.error());
  return base::Ok();
}

}  // namespace xcfg
