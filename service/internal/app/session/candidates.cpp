// Candidate servers: the classification of profiles and the reading of their configurations.
#include "service/internal/app/session/candidates.hpp"

#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/svcproto/kyrgyz.hpp"
#include "doctor/svcproto/servername.hpp"

namespace app {
namespace {

// Turns stored profiles into an ordered list of servers to try and a list of endpoints to probe.
// Each JSON configuration is parsed into outbounds, narrowed to proxy protocols and then to exits,
// and an exit's host and port are read only when Endpoint is called. The choice of candidates uses
// the same parsing to recognise travel profiles and balancers with several exits. Nothing is
// cached between calls, so each question about a configuration parses its text again. Input that
// cannot be read yields an empty result, not an error.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A member that must be a string when present; false when it has another type.
bool readString(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = obj.Find(name);
  // Absent and null both succeed and leave out untouched, so the caller's default stands.
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = *v->AsString();
  return true;
}

// A member that must be an object when present; the server name (or host) inside it.
bool readNamed(const json::Value& obj, std::string_view name, std::string_view inner, std::string& out) {
  const json::Value* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  return readString(*v, inner, out);
}

std::optional<Outbound> readOutbound(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  Outbound o;
  if (!readString(v, "tag", o.Tag) || !readString(v, "protocol", o.Protocol)) return std::nullopt;
  // Settings are kept as text and not checked here, so a malformed server list spoils only this
  // outbound's Endpoint, not the whole configuration.
  if (const json::Value* s = v.Find("settings")) o.Settings = json::Write(*s);
  if (const json::Value* st = v.Find("streamSettings"); st && !st->IsNull()) {
    if (!st->IsObject()) return std::nullopt;
    // The network value is not kept; it is read only so that a wrong type rejects the outbound.
    std::string network;
    if (!readString(*st, "network", network) || !readString(*st, "security", o.Security) ||
        !readNamed(*st, "realitySettings", "serverName", o.RealityName) ||
        !readNamed(*st, "tlsSettings", "serverName", o.TLSName) ||
        !readNamed(*st, "xhttpSettings", "host", o.XHTTPHost)) {
      return std::nullopt;
    }
  }
  return o;
}

bool proxyProtocol(const std::string& protocol) {
  std::string p = text::AsciiLower(protocol);
  return p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks";
}

// Case-sensitive, and the dash matters: "proxy-1" is an exit, "proxy2" is not.
bool exitTag(const std::string& tag) { return tag == "proxy" || tag.starts_with("proxy-"); }

// A port as a number or a string holding one; 0 outside 1..65535. False when a string is no number.
bool readPort(const json::Value* v, int& port) {
  port = 0;
  if (!v || v->IsNull()) return true;
  std::string text;
  if (v->IsNumber()) {
    text = v->AsNumber()->text();
  } else if (v->IsString()) {
    text = *v->AsString();
  } else {
    return false;
  }
  auto n = json::Number::Parse(text);
  if (!n) return !v->IsString();
  auto i = n->Int64();
  // A whole number that Int64 cannot hold is still a number, so it succeeds with port 0, as 70000
  // does below; a string holding a fraction fails.
  if (!i) return !v->IsString() || n->IsInteger();
  if (*i >= 1 && *i <= 65535) port = static_cast<int>(*i);
  return true;
}

// The address and port of the first element of a server list, or of the object itself.
bool readServer(const json::Value& v, std::pair<std::string, int>& out) {
  if (!v.IsObject()) return false;
  std::string address;
  if (!readString(v, "address", address)) return false;
  int port = 0;
  if (!readPort(v.Find("port"), port)) return false;
  out = {std::string(text::TrimSpace(address)), port};
  return true;
}

}  // namespace

std::pair<std::string, int> Outbound::Endpoint() const {
  auto v = json::Parse(Settings);
  if (!v || !v->IsObject()) return {"", 0};
  std::pair<std::string, int> out{"", 0};
  // An absent, null or empty list passes the turn to the next one, and finally to the settings
  // object itself. A list of another type, or a first element that cannot be read, ends the search
  // with no endpoint.
  for (const char* list : {"vnext", "servers"}) {
    const json::Value* l = v->Find(list);
    if (!l || l->IsNull()) continue;
    if (!l->IsArray()) return {"", 0};
    if (l->AsArray()->empty()) continue;
    if (!readServer(l->AsArray()->front(), out)) return {"", 0};
    return out;
  }
  if (!readServer(*v, out)) return {"", 0};
  return out;
}

std::string Outbound::SNI(const std::string& host) const {
  return doctor::svcproto::ServerName(RealityName, TLSName, XHTTPHost, host);
}

// Every outbound is read before the protocols are filtered, so one malformed entry of any
// protocol, even a direct one, empties the whole result.
std::vector<Outbound> proxyOutbounds(std::string_view config) {
  auto v = json::Parse(config);
  if (!v || !v->IsObject()) return {};
  const json::Value* outs = v->Find("outbounds");
  if (!outs || outs->IsNull()) return {};
  if (!outs->IsArray()) return {};
  std::vector<Outbound> all;
  for (const auto& o : *outs->AsArray()) {
    auto read = readOutbound(o);
    if (!read) return {};
    all.push_back(std::move(*read));
  }
  std::vector<Outbound> out;
  for (auto& o : all) {
    if (proxyProtocol(o.Protocol)) out.push_back(std::move(o));
  }
  return out;
}

std::vector<Outbound> exitOutbounds(std::string_view config) {
  auto proxies = proxyOutbounds(config);
  std::vector<Outbound> out;
  for (const auto& o : proxies) {
    if (exitTag(o.Tag)) out.push_back(o);
  }
  // Without a tagged exit only the first proxy stands in: "main" and "other" yield just "main".
  if (out.empty() && !proxies.empty()) out.push_back(proxies.front());
  return out;
}

// Counts tagged exits directly and not through exitOutbounds, whose fallback would make one
// untagged proxy look like an exit.
bool multiExit(std::string_view config) {
  size_t n = 0;
  for (const auto& o : proxyOutbounds(config)) n += exitTag(o.Tag) ? 1 : 0;
  return n > 1;
}

// Port 0 is how readPort reports a missing or out-of-range port, so such servers drop out here.
bool usableEndpoint(const std::string& host, int port) {
  return !host.empty() && port != 0 && host != "0.0.0.0" && !host.ends_with(".invalid");
}

bool isTravel(const CachedProfile& p) {
  // Needs the Unicode-aware lowering, since the words searched for are Cyrillic. The name is
  // tested first, which spares parsing the configuration when it already decides.
  std::string name = text::ToLower(p.Name);
  if (contains(name, "✈") || contains(name, "путешеств")) return true;
  auto v = json::Parse(p.Config.text());
  if (!v || !v->IsObject()) return false;
  const json::Value* meta = v->Find("meta");
  if (!meta || !meta->IsObject()) return false;
  const json::Value* desc = meta->Find("serverDescription");
  return desc && desc->IsString() && contains(text::ToLower(*desc->AsString()), "из-за границы");
}

std::vector<CachedProfile> candidates(const std::vector<CachedProfile>& profiles, const std::string& want,
                                      const std::string& last) {
  std::vector<CachedProfile> out;
  if (want != "auto") {
    for (const auto& p : profiles) {
      // An unknown id gives an empty list; there is no fallback to another profile.
      if (p.ID == want) return {p};
    }
    return out;
  }
  std::set<std::string> seen;
  // Passes overlap on purpose: the first one to add an id fixes its place, and later ones skip it.
  auto add = [&](const CachedProfile& p) {
    if (seen.insert(p.ID).second) out.push_back(p);
  };
  if (!last.empty()) {
    for (const auto& p : profiles) {
      // The last profile used skips the ordinary test, so a CDN or travel profile can lead the
      // list this way.
      if (p.ID == last) add(p);
    }
  }
  auto ordinary = [](const CachedProfile& p) { return !p.CDN && !isTravel(p); };
  for (const auto& p : profiles) {
    // The name match is case-sensitive. For profiles P (plain), M (balancer with two exits), A
    // ("Авто" balancer) and L ("авто маленькими" balancer, no exits), this pass adds A, the next
    // M, the last P and L: "AMPL".
    if (ordinary(p) && p.Balancer && contains(p.Name, "Авто")) add(p);
  }
  for (const auto& p : profiles) {
    if (ordinary(p) && p.Balancer && multiExit(p.Config.text())) add(p);
  }
  for (const auto& p : profiles) {
    if (ordinary(p)) add(p);
  }
  // When every profile is CDN or travel, the first is still offered, so only an empty input gives
  // an empty automatic choice.
  if (out.empty() && !profiles.empty()) out.push_back(profiles.front());
  return out;
}

bool kyrgyzServer(const CachedProfile& p) {
  return text::AsciiLower(p.Country) == "kg" || doctor::svcproto::KyrgyzName(p.Name);
}

// Compares hosts as text without regard to ASCII case, ignoring the port. All proxy outbounds of
// such a profile count, not just its exits, so an address is excluded whatever its tag.
void withoutKyrgyz(std::vector<doctor::svcproto::Endpoint>& endpoints, const std::vector<CachedProfile>& all) {
  std::set<std::string> kyrgyz;
  for (const auto& p : all) {
    if (!kyrgyzServer(p)) continue;
    for (const auto& o : proxyOutbounds(p.Config.text())) kyrgyz.insert(text::AsciiLower(o.Endpoint().first));
  }
  std::erase_if(endpoints,
                [&](const doctor::svcproto::Endpoint& e) { return kyrgyz.contains(text::AsciiLower(e.Host)); });
}

std::vector<doctor::svcproto::Endpoint> tunnelEndpoints(const CachedProfile& current,
                                                        const std::vector<CachedProfile>& all) {
  // The first step knows only the current profile; the second brings in the whole list, so a
  // balancer's exit is also dropped when another profile marks its address.
  auto out = endpointsFor({current});
  withoutKyrgyz(out, all);
  return out;
}

std::vector<doctor::svcproto::Endpoint> endpointsFor(const std::vector<CachedProfile>& profiles) {
  // Plain profiles go first so that a server shared with a balancer keeps its own name. The
  // pointers refer into profiles, which outlives them.
  std::vector<const CachedProfile*> ordered;
  for (const auto& p : profiles) {
    if (!p.Balancer) ordered.push_back(&p);
  }
  for (const auto& p : profiles) {
    if (p.Balancer) ordered.push_back(&p);
  }
  std::set<std::string> seen;
  std::vector<doctor::svcproto::Endpoint> out;
  for (const CachedProfile* p : ordered) {
    if (kyrgyzServer(*p)) continue;
    auto exits = exitOutbounds(p->Config.text());
    std::string base = plainName(p->Name);
    int m = 0;
    for (const auto& o : exits) {
      auto [host, port] = o.Endpoint();
      if (!usableEndpoint(host, port)) continue;
      std::string sni = o.SNI(host);
      // The SNI is part of the identity: the same host and port under two server names give two
      // endpoints.
      std::string key = text::AsciiLower(host) + "|" + std::to_string(port) + "|" + text::AsciiLower(sni);
      if (!seen.insert(key).second) continue;
      // Counted after unusable and repeated exits are skipped: if the first of three exits is
      // already listed under a plain profile, the remaining two become "выход 1" and "выход 2".
      ++m;
      std::string name = p->Balancer && exits.size() > 1 ? base + " · выход " + std::to_string(m) : base;
      out.push_back(doctor::svcproto::Endpoint{.Name = name,
                                               .Host = host,
                                               .Port = port,
                                               .SNI = sni,
                                               .CDN = p->CDN,
                                               .NoTLS = !doctor::svcproto::SpeaksTLS(o.Security)});
    }
  }
  // Runs after the numbering, so removing an exit here can leave a gap in the numbers.
  withoutKyrgyz(out, profiles);
  return out;
}

std::string plainName(std::string_view name) {
  std::string kept;
  for (std::string_view rest = name; !rest.empty();) {
    text::Rune r = text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    // Skips the regional indicator letters that pair up into flags, and the emoji variation
    // selector.
    if ((r.code >= 0x1F1E6 && r.code <= 0x1F1FF) || r.code == 0xFE0F) continue;
    text::AppendRune(kept, r.code);
  }
  std::string out;
  for (auto field : text::Fields(kept)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  // A name made only of a flag would become empty, so it is returned unchanged.
  return out.empty() ? std::string(name) : out;
}

}  // namespace app
