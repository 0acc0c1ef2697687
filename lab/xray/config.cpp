// Reads and checks the core's configuration. Refusals carry the core's key words, since the service and its tests
// tell mistakes apart by them.
#include "lab/xray/config.hpp"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/number.hpp"
#include "lab/xray/geo.hpp"
#include "os/files/files.hpp"

namespace xray {
namespace {

using base::Fail;
using base::Result;
using base::Status;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes // line, /* block */ and # line comments outside strings, as the core's reader does.
std::string stripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

const char* typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "bool";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "value";
}

base::Error unmarshal(const json::Value& v, std::string_view field, std::string_view want) {
  return base::Error("json: cannot unmarshal " + std::string(typeName(v)) + " into Go struct field " +
                     std::string(field) + " of type " + std::string(want));
}

// Typed reading of one member; a member that is absent or null leaves the default, as the core's decoder does.
class Reader {
 public:
  Reader(const json::Value* v, std::string path) : v_(v), path_(std::move(path)) {}

  const json::Value* Get(std::string_view name) const {
    auto o = v_ ? v_->AsObject() : nullptr;
    if (!o) return nullptr;
    auto m = o->Find(name);
    return m && !m->IsNull() ? m : nullptr;
  }
  Reader Sub(std::string_view name) const { return Reader(Get(name), path_ + "." + std::string(name)); }
  bool Present() const { return v_ && !v_->IsNull(); }
  const json::Value* value() const { return v_; }

  Status String(std::string_view name, std::string& out) const {
    auto m = Get(name);
    if (!m) return base::Ok();
    if (!m->IsString()) return Fail(unmarshal(*m, field(name), "string"));
    out = *m->AsString();
    return base::Ok();
  }
  Status Bool(std::string_view name, bool& out) const {
    auto m = Get(name);
    if (!m) return base::Ok();
    if (!m->IsBool()) return Fail(unmarshal(*m, field(name), "bool"));
    out = *m->AsBool();
    return base::Ok();
  }
  // A port: a number, or its digits as a string.
  Status Port(std::string_view name, uint16_t& out) const {
    auto m = Get(name);
    if (!m) return base::Ok();
    auto bad = [&] { return Fail(base::Error("invalid port range: " + describe(*m))); };
    uint64_t n = 0;
    if (m->IsNumber()) {
      auto v = m->AsNumber()->Uint64();
      if (!v) return bad();
      n = *v;
    } else if (m->IsString()) {
      auto& s = *m->AsString();
      if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return bad();
      n = std::strtoul(s.c_str(), nullptr, 10);
    } else {
      return Fail(unmarshal(*m, field(name), "uint32"));
    }
    if (n > 65535) return bad();
    out = static_cast<uint16_t>(n);
    return base::Ok();
  }
  // A list of strings; a single string counts as a list of one, as the core's string lists allow.
  Status Strings(std::string_view name, std::vector<std::string>& out) const {
    auto m = Get(name);
    if (!m) return base::Ok();
    if (m->IsString()) {
      out.push_back(*m->AsString());
      return base::Ok();
    }
    if (!m->IsArray()) return Fail(unmarshal(*m, field(name), "[]string"));
    for (auto& item : *m->AsArray()) {
      if (!item.IsString()) return Fail(unmarshal(item, field(name), "string"));
      out.push_back(*item.AsString());
    }
    return base::Ok();
  }
  // The members of an array of objects (absent: none).
  Result<std::vector<Reader>> Objects(std::string_view name) const {
    std::vector<Reader> out;
    auto m = Get(name);
    if (!m) return out;
    if (!m->IsArray()) return Fail(unmarshal(*m, field(name), "[]object"));
    for (auto& item : *m->AsArray()) {
      if (!item.IsObject() && !item.IsNull()) return Fail(unmarshal(item, field(name), "object"));
      out.emplace_back(&item, field(name));
    }
    return out;
  }

 private:
  std::string field(std::string_view name) const { return path_ + "." + std::string(name); }
  static std::string describe(const json::Value& v) {
    if (v.IsString()) return *v.AsString();
    if (v.IsNumber()) return v.AsNumber()->text();
    return typeName(v);
  }

  const json::Value* v_;
  std::string path_;
};

#define XRAY_TRY(expr)                                     \
  do {                                                     \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

// The core's aliases for protocols; any letter case is accepted.
std::string outboundProtocol(std::string_view written) {
  auto p = lower(written);
  if (p == "direct") return "freedom";
  if (p == "block") return "blackhole";
  return p;
}

bool knownInbound(const std::string& p) {
  static const std::set<std::string> known = {"socks", "http",   "tun",         "dokodemo-door", "mixed",
                                              "vless", "trojan", "shadowsocks", "vmess",         "wireguard"};
  return known.contains(p);
}

bool knownOutbound(const std::string& p) {
  static const std::set<std::string> known = {"freedom", "blackhole", "socks", "http",        "vless",    "trojan",
                                              "dns",     "loopback",  "vmess", "shadowsocks", "wireguard"};
  return known.contains(p);
}

// Members removed from the core that it refuses rather than ignores, anywhere in a stream's TLS settings.
Status checkStream(const Reader& stream) {
  for (auto name : {"tlsSettings", "xtlsSettings"}) {
    bool insecure = false;
    XRAY_TRY(stream.Sub(name).Bool("allowInsecure", insecure));
    if (insecure) {
      return Fail(
          base::Error("infra/conf: The feature \"allowInsecure\" has been removed and migrated to "
                      "\"pinnedPeerCertSha256\", please update your config"));
    }
  }
  return base::Ok();
}

Result<Inbound> readInbound(const Reader& r) {
  Inbound in;
  std::string protocol;
  XRAY_TRY(r.String("tag", in.tag));
  XRAY_TRY(r.String("protocol", protocol));
  XRAY_TRY(r.String("listen", in.listen));
  XRAY_TRY(r.Port("port", in.port));
  in.protocol = lower(protocol);
  if (!knownInbound(in.protocol)) return Fail(base::Error("infra/conf: unknown config id: " + protocol));
  auto settings = r.Sub("settings");
  if (in.protocol == "socks" || in.protocol == "mixed") {
    std::string auth;
    XRAY_TRY(settings.String("auth", auth));
    in.passwordAuth = lower(auth) == "password";
    XRAY_TRY(settings.Bool("udp", in.udp));
    auto accounts = settings.Objects("accounts");
    if (!accounts) return Fail(accounts.error());
    for (auto& a : *accounts) {
      Account account;
      XRAY_TRY(a.String("user", account.user));
      XRAY_TRY(a.String("pass", account.pass));
      in.accounts.push_back(std::move(account));
    }
  }
  if (in.protocol == "tun") {
    XRAY_TRY(settings.String("name", in.tunName));
    uint16_t mtu = 0;
    XRAY_TRY(settings.Port("mtu", mtu));
    in.tunMtu = mtu;
  }
  XRAY_TRY(checkStream(r.Sub("streamSettings")));
  return in;
}

// The one server of a socks or http outbound: flat ("address", "port", "user", "pass") or "servers" of one.
Status readProxyServer(const Reader& settings, Outbound& out) {
  auto servers = settings.Objects("servers");
  if (!servers) return Fail(servers.error());
  if (settings.Get("servers")) {
    if (servers->size() != 1) {
      return Fail(base::Error("infra/conf: 0 " + out.protocol +
                              " server configured, there should be one and only "
                              "one member"));
    }
    auto& s = servers->front();
    XRAY_TRY(s.String("address", out.address));
    XRAY_TRY(s.Port("port", out.port));
    auto users = s.Objects("users");
    if (!users) return Fail(users.error());
    if (!users->empty()) {
      XRAY_TRY(users->front().String("user", out.user));
      XRAY_TRY(users->front().String("pass", out.pass));
    }
    return base::Ok();
  }
  XRAY_TRY(settings.String("address", out.address));
  XRAY_TRY(settings.Port("port", out.port));
  XRAY_TRY(settings.String("user", out.user));
  XRAY_TRY(settings.String("pass", out.pass));
  if (out.address.empty()) {
    return Fail(base::Error("infra/conf: 0 " + out.protocol +
                            " server configured, there should be one and only "
                            "one member"));
  }
  return base::Ok();
}

bool publicAddress(const std::string& host) {
  auto ip = net::IpAddress::Parse(host);
  if (!ip) return host != "localhost";
  if (ip->IsLoopback() || ip->IsUnspecified() || ip->IsLinkLocal()) return false;
  for (auto block : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
    if (net::Prefix::Parse(block)->Contains(ip->Unmap())) return false;
  }
  return true;
}

// VLESS: "vnext" [{address, port, users [{id, encryption}]}], or the flat form with the same members at the top.
Status readVless(const Reader& settings, const Reader& stream, Outbound& out) {
  auto vnext = settings.Objects("vnext");
  if (!vnext) return Fail(vnext.error());
  bool flat = vnext->empty();
  std::string encryption;
  bool hasEncryption = false;
  auto readUser = [&](const Reader& user) -> Status {
    XRAY_TRY(user.String("id", out.pass));
    hasEncryption = user.Get("encryption") != nullptr;
    return user.String("encryption", encryption);
  };
  if (flat) {
    XRAY_TRY(settings.String("address", out.address));
    XRAY_TRY(settings.Port("port", out.port));
    XRAY_TRY(readUser(settings));
  } else {
    auto& server = vnext->front();
    XRAY_TRY(server.String("address", out.address));
    XRAY_TRY(server.Port("port", out.port));
    auto users = server.Objects("users");
    if (!users) return Fail(users.error());
    if (users->empty()) return Fail(base::Error("infra/conf: VLESS users: invalid user"));
    XRAY_TRY(readUser(users->front()));
  }
  if (!hasEncryption || encryption.empty()) {
    return Fail(base::Error("infra/conf: VLESS users: please add/set \"encryption\":\"none\" for every user"));
  }
  std::string security;
  XRAY_TRY(stream.String("security", security));
  if (flat && lower(encryption) == "none" && (security.empty() || lower(security) == "none") &&
      publicAddress(out.address)) {
    return Fail(base::Error("infra/conf: VLESS: sending unencrypted traffic to a public address is prohibited"));
  }
  return base::Ok();
}

// Trojan: "servers" [{address, port, password}], or the flat form.
Status readTrojan(const Reader& settings, Outbound& out) {
  auto servers = settings.Objects("servers");
  if (!servers) return Fail(servers.error());
  const Reader& server = servers->empty() ? settings : servers->front();
  XRAY_TRY(server.String("address", out.address));
  XRAY_TRY(server.Port("port", out.port));
  XRAY_TRY(server.String("password", out.pass));
  return base::Ok();
}

Status readFreedom(const Reader& settings, Outbound& out) {
  static const std::set<std::string> strategies = {"asis",      "useip",       "useipv4",    "useipv6",
                                                   "useipv4v6", "useipv6v4",   "forceip",    "forceipv4",
                                                   "forceipv6", "forceipv4v6", "forceipv6v4"};
  std::string strategy;
  XRAY_TRY(settings.String("domainStrategy", strategy));
  if (!strategy.empty() && !strategies.contains(lower(strategy))) {
    return Fail(base::Error("infra/conf: unsupported domain strategy: " + strategy));
  }
  XRAY_TRY(settings.String("redirect", out.redirect));
  if (!out.redirect.empty() && !net::SplitHostPort(out.redirect)) {
    return Fail(base::Error("infra/conf: invalid redirect address: " + out.redirect));
  }
  return base::Ok();
}

Result<Outbound> readOutbound(const Reader& r) {
  Outbound out;
  std::string protocol;
  XRAY_TRY(r.String("tag", out.tag));
  XRAY_TRY(r.String("protocol", protocol));
  out.protocol = outboundProtocol(protocol);
  if (!knownOutbound(out.protocol)) return Fail(base::Error("infra/conf: unknown config id: " + protocol));
  auto settings = r.Sub("settings");
  auto stream = r.Sub("streamSettings");
  XRAY_TRY(checkStream(stream));
  if (out.protocol == "freedom") XRAY_TRY(readFreedom(settings, out));
  if (out.protocol == "socks" || out.protocol == "http") XRAY_TRY(readProxyServer(settings, out));
  if (out.protocol == "vless") XRAY_TRY(readVless(settings, stream, out));
  if (out.protocol == "trojan") XRAY_TRY(readTrojan(settings, out));
  return out;
}

// "80", "1000-2000", "80,443"; or a number.
Status readPorts(const Reader& r, std::vector<PortRange>& out) {
  auto m = r.Get("port");
  if (!m) return base::Ok();
  auto bad = [] { return Fail(base::Error("infra/conf: invalid port range")); };
  auto number = [](std::string_view s) -> std::optional<uint16_t> {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
    auto n = std::strtoul(std::string(s).c_str(), nullptr, 10);
    if (n > 65535) return {};
    return static_cast<uint16_t>(n);
  };
  if (m->IsNumber()) {
    auto n = m->AsNumber()->Uint64();
    if (!n || *n > 65535) return bad();
    out.push_back({static_cast<uint16_t>(*n), static_cast<uint16_t>(*n)});
    return base::Ok();
  }
  if (!m->IsString()) return Fail(unmarshal(*m, "RouterRule.port", "string"));
  std::string_view rest = *m->AsString();
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    auto dash = part.find('-');
    auto from = number(part.substr(0, dash));
    auto to = dash == std::string_view::npos ? from : number(part.substr(dash + 1));
    if (!from || !to || *from > *to) return bad();
    out.push_back({*from, *to});
  }
  return base::Ok();
}

Status readIps(const std::vector<std::string>& written, const std::string& assets, std::vector<net::Prefix>& out) {
  for (auto& entry : written) {
    if (lower(entry).starts_with("geoip:")) {
      auto code = entry.substr(6);
      if (code.starts_with("!")) code.erase(0, 1);
      auto blocks = GeoIp(assets, code);
      if (!blocks)
        return Fail(base::Error("infra/conf: failed to load geoip: " + code + " > " + blocks.error().Message()));
      out.insert(out.end(), blocks->begin(), blocks->end());
      continue;
    }
    if (auto prefix = net::Prefix::Parse(entry)) {
      out.push_back(*prefix);
      continue;
    }
    // A block with host bits set is taken as the core takes it: the host bits are dropped.
    auto slash = entry.find('/');
    auto ip = net::IpAddress::Parse(entry.substr(0, slash));
    if (ip && slash == std::string::npos) {
      out.emplace_back(*ip, ip->IsV4() ? 32 : 128);
      continue;
    }
    if (ip) {
      auto bits = entry.substr(slash + 1);
      int limit = ip->IsV4() ? 32 : 128;
      auto n = text::ParseInt<int>(bits);
      if (n && *n <= limit && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos) {
        out.emplace_back(*ip, *n);
        continue;
      }
    }
    return Fail(base::Error(fmt::format("infra/conf: invalid IP: {0} > infra/conf: illegal ip rule: {0}", entry)));
  }
  return base::Ok();
}

Result<Rule> readRule(const Reader& r, const std::string& assets) {
  Rule rule;
  XRAY_TRY(r.String("ruleTag", rule.ruleTag));
  XRAY_TRY(r.String("outboundTag", rule.outboundTag));
  XRAY_TRY(r.String("balancerTag", rule.balancerTag));
  if (rule.outboundTag.empty() && rule.balancerTag.empty()) {
    return Fail(base::Error("infra/conf: neither outboundTag nor balancerTag is specified in routing rule"));
  }
  XRAY_TRY(r.Strings("inboundTag", rule.inboundTag));
  XRAY_TRY(readPorts(r, rule.port));
  std::string network;
  XRAY_TRY(r.String("network", network));
  for (size_t at = 0; at < network.size();) {
    auto comma = network.find(',', at);
    auto part = lower(network.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (!part.empty()) rule.network.push_back(part);
    at = comma == std::string::npos ? network.size() : comma + 1;
  }
  std::vector<std::string> ips;
  XRAY_TRY(r.Strings("ip", ips));
  XRAY_TRY(readIps(ips, assets, rule.ip));
  XRAY_TRY(r.Strings("domain", rule.domain));
  for (auto& d : rule.domain) {
    if (lower(d).starts_with("geosite:") || lower(d).starts_with("ext:")) {
      auto path = files::Join(assets, "geosite.dat");
      if (!files::ReadFile(path, 1)) {
        return Fail(base::Error(fmt::format(
            "infra/conf: failed to parse domain rule: {} > common/geodata: failed to open file: {}", d, path)));
      }
    }
  }
  XRAY_TRY(r.Strings("process", rule.process));
  return rule;
}

Result<Balancer> readBalancer(const Reader& r) {
  Balancer b;
  XRAY_TRY(r.String("tag", b.tag));
  XRAY_TRY(r.Strings("selector", b.selector));
  XRAY_TRY(r.String("fallbackTag", b.fallbackTag));
  if (b.selector.empty()) return Fail(base::Error("infra/conf: empty selector list"));
  std::string type;
  XRAY_TRY(r.Sub("strategy").String("type", type));
  if (!type.empty()) b.strategy = lower(type);
  static const std::set<std::string> strategies = {"random", "roundrobin", "leastping", "leastload"};
  if (!strategies.contains(b.strategy)) return Fail(base::Error("infra/conf: unknown balancing strategy: " + type));
  return b;
}

Result<json::Value> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(
        base::Error("infra/conf/serial: failed to decode config > invalid character 'ï' looking for "
                    "beginning of value"));
  }
  auto stripped = stripComments(text);
  auto value = json::Parse(stripped);
  if (value) return value;
  // The core's decoder stops after the first complete value and ignores what follows.
  if (value.error().Is(json::kTrailingData)) return json::ParsePartial(stripped).value;
  return Fail(base::Error("infra/conf/serial: failed to decode config > " + value.error().Message()));
}

Status readRouting(const Reader& routing, const std::string& assets, Config& config) {
  XRAY_TRY(routing.String("domainStrategy", config.domainStrategy));
  auto rules = routing.Objects("rules");
  if (!rules) return Fail(rules.error());
  for (auto& r : *rules) {
    auto rule = readRule(r, assets);
    if (!rule) return Fail(rule.error());
    config.rules.push_back(std::move(*rule));
  }
  auto balancers = routing.Objects("balancers");
  if (!balancers) return Fail(balancers.error());
  for (auto& r : *balancers) {
    auto b = readBalancer(r);
    if (!b) return Fail(b.error());
    config.balancers.push_back(std::move(*b));
  }
  return base::Ok();
}

}  // namespace

std::string AssetFolder() {
  if (auto env = std::getenv("XRAY_LOCATION_ASSET"); env && *env) return env;
  auto self = files::ModulePath();
  return self ? files::DirName(*self) : ".";
}

base::Result<Config> Load(std::string_view text, const std::string& assets) {
  auto value = parse(text);
  if (!value) return Fail(value.error());
  if (!value->IsObject()) return Fail(unmarshal(*value, "Config", "conf.Config"));
  Reader root(&*value, "Config");
  Config config;

  auto log = root.Sub("log");
  XRAY_TRY(log.String("loglevel", config.log.level));
  config.log.level = lower(config.log.level);
  XRAY_TRY(log.String("access", config.log.access));
  XRAY_TRY(log.String("error", config.log.error));

  auto inbounds = root.Objects("inbounds");
  if (!inbounds) return Fail(inbounds.error());
  for (auto& r : *inbounds) {
    auto in = readInbound(r);
    if (!in) return Fail(in.error());
    config.inbounds.push_back(std::move(*in));
  }
  auto outbounds = root.Objects("outbounds");
  if (!outbounds) return Fail(outbounds.error());
  for (auto& r : *outbounds) {
    auto out = readOutbound(r);
    if (!out) return Fail(out.error());
    config.outbounds.push_back(std::move(*out));
  }

  XRAY_TRY(readRouting(root.Sub("routing"), assets, config));
  config.observatory = root.Get("observatory") || root.Get("burstObservatory");

  if (auto api = root.Sub("api"); api.Present()) {
    Api a;
    XRAY_TRY(api.String("tag", a.tag));
    XRAY_TRY(api.String("listen", a.listen));
    XRAY_TRY(api.Strings("services", a.services));
    if (a.tag.empty()) return Fail(base::Error("infra/conf: API tag can't be empty"));
    config.api = std::move(a);
  }
  config.stats = root.Get("stats") != nullptr;
  auto system = root.Sub("policy").Sub("system");
  XRAY_TRY(system.Bool("statsInboundUplink", config.statsInboundUplink));
  XRAY_TRY(system.Bool("statsInboundDownlink", config.statsInboundDownlink));
  XRAY_TRY(system.Bool("statsOutboundUplink", config.statsOutboundUplink));
  XRAY_TRY(system.Bool("statsOutboundDownlink", config.statsOutboundDownlink));
  return config;
}

base::Status Check(const Config& config) {
  std::set<std::string> tags;
  for (auto& in : config.inbounds) {
    if (!in.tag.empty() && !tags.insert(in.tag).second) {
      return Fail(base::Error("app/proxyman/inbound: existing tag found: " + in.tag));
    }
  }
  tags.clear();
  for (auto& out : config.outbounds) {
    if (!tags.insert(out.tag).second) {
      return Fail(base::Error("app/proxyman/outbound: existing tag found: " + out.tag));
    }
  }
  for (auto& rule : config.rules) {
    if (!rule.HasCondition()) return Fail(base::Error("app/router: this rule has no effective fields"));
    if (!rule.balancerTag.empty()) {
      bool found = false;
      for (auto& b : config.balancers) found = found || b.tag == rule.balancerTag;
      if (!found) return Fail(base::Error("app/router: balancer " + rule.balancerTag + " not found"));
    }
  }
  for (auto& b : config.balancers) {
    bool needsObservatory = b.strategy == "leastping" || b.strategy == "leastload" || !b.fallbackTag.empty();
    if (needsObservatory && !config.observatory) return Fail(base::Error("not all dependencies are resolved."));
  }
  return base::Ok();
}

}  // namespace xray

namespace xray {

base::Result<std::vector<LiveOutbound>> LoadLiveOutbounds(std::string_view text) {
  auto value = parse(text);
  if (!value) return Fail(value.error().Wrap("failed to decode stdin", kDecodeInput));
  Reader root(&*value, "Config");
  auto list = root.Objects("outbounds");
  if (!list) return Fail(list.error().Wrap("failed to build conf", kBuildConf));
  std::vector<LiveOutbound> out;
  for (auto& r : *list) {
    auto o = readOutbound(r);
    if (!o) return Fail(o.error().Wrap("failed to build conf", kBuildConf));
    out.push_back({std::move(*o), json::Write(*r.value())});
  }
  return out;
}

base::Result<std::vector<std::string>> LoadLiveTags(std::string_view text) {
  auto value = parse(text);
  if (!value) return Fail(value.error().Wrap("failed to decode stdin", kDecodeInput));
  Reader root(&*value, "Config");
  auto list = root.Objects("outbounds");
  if (!list) return Fail(list.error().Wrap("failed to decode stdin", kDecodeInput));
  std::vector<std::string> tags;
  for (auto& r : *list) {
    std::string tag;
    if (auto st = r.String("tag", tag); !st) return Fail(st.error().Wrap("failed to decode stdin", kDecodeInput));
    tags.push_back(std::move(tag));
  }
  return tags;
}

base::Result<Outbound> LoadOutbound(std::string_view text) {
  auto value = parse(text);
  if (!value) return Fail(value.error());
  return readOutbound(Reader(&*value, "OutboundDetourConfig"));
}

base::Result<Routing> LoadLiveRouting(std::string_view text, const std::string& assets) {
  auto value = parse(text);
  if (!value) return Fail(value.error().Wrap("failed to decode stdin", kDecodeInput));
  Reader root(&*value, "Config");
  if (!root.Get("routing")) return Fail("config did not have \"routing\" field", kNoRouting);
  Config config;
  if (auto st = readRouting(root.Sub("routing"), assets, config); !st) {
    return Fail(st.error().Wrap("failed to build conf", kBuildConf));
  }
  return Routing{std::move(config.rules), std::move(config.balancers)};
}

base::Status CheckLiveRouting(const Routing& routing) {
  std::set<std::string> ruleTags, balancerTags;
  for (auto& b : routing.balancers) {
    if (!b.tag.empty() && !balancerTags.insert(b.tag).second) {
      return Fail("app/router: duplicate balancer tag " + b.tag);
    }
  }
  for (auto& rule : routing.rules) {
    if (!rule.ruleTag.empty() && !ruleTags.insert(rule.ruleTag).second) {
      return Fail("app/router: duplicate ruleTag " + rule.ruleTag);
    }
    if (!rule.HasCondition()) return Fail("app/router: this rule has no effective fields");
    if (!rule.balancerTag.empty() && !balancerTags.contains(rule.balancerTag)) {
      return Fail("app/router: balancer " + rule.balancerTag + " not found");
    }
  }
  return base::Ok();
}

}  // namespace xray
