// The plan of the per-server check: the servers that the profiles' proxy outbounds name, once each with the profiles
// that use them, and the endpoints probed directly beside them. Profiles in Kyrgyzstan, and every server address
// they use, are left out.
#include <algorithm>
#include <array>
#include <set>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/read.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/svcproto/kyrgyz.hpp"
#include "doctor/svcproto/servername.hpp"

namespace doctor::probe {
namespace {

// Profiles arrive as raw configurations and leave as a list of distinct servers plus a record per
// kept profile that refers to those servers by index. kyrgyzOf runs ahead of the main loops in
// deepPlan and withoutKyrgyz, because a left-out address may turn up in a profile listed before
// the one that bars it. deepPlan then filters outbounds through checkable, reads address, port and
// name, and merges equal servers. endpointsWithProfiles builds on that plan: it picks a display
// name for each server and appends the caller's endpoints that are neither listed nor barred.
// Nothing is shared between calls; each one parses the configurations anew.
constexpr std::array kUDPOnly = {"hysteria", "hysteria2", "wireguard", "tuic"};
constexpr std::array kUDPTransports = {"hysteria", "kcp", "mkcp", "quic"};

// Only the word is lower-cased, so the entries of the set must be written in lower case or they
// never match. "mKCP" becomes "mkcp" and is found.
template <size_t N>
bool oneOf(const std::array<const char*, N>& set, std::string_view word) {
  std::string lower = text::ToLower(word);
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return lower == s; });
}

// An outbound protocol that leads to no server, by the core's own reading of its names.
bool local(std::string_view protocol) {
  const std::string read = xcfg::coreProtocol(protocol);
  return std::find(xcfg::kLocalProtocols.begin(), xcfg::kLocalProtocols.end(), read) != xcfg::kLocalProtocols.end();
}

// A missing member and one that is not a string both read as empty, so callers test for emptiness
// alone.
std::string str(const json::Value* v) {
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

// Zero stands for "no usable port": a missing value, a JSON string such as "443", a number that
// does not convert to an integer, and anything outside 1 to 65535 all give it. 70000 becomes 0,
// and deepPlan then drops the server.
int num(const json::Value* v) {
  const json::Number* n = v ? v->AsNumber() : nullptr;
  auto i = n ? n->Int64() : base::Result<int64_t>(0);
  return i && *i > 0 && *i <= 65535 ? static_cast<int>(*i) : 0;
}

// The first entry of settings.vnext or settings.servers: the server's address and port.
const json::Value* firstServer(const json::Value& outbound) {
  const json::Value* settings = outbound.Find("settings");
  for (const char* list : {"vnext", "servers"}) {
    const json::Value* l = settings ? settings->Find(list) : nullptr;
    if (l && l->AsArray() && !l->AsArray()->empty()) return &l->AsArray()->front();
  }
  return nullptr;
}

// The member of a stream's settings object, or empty.
std::string streamMember(const json::Value* stream, std::string_view settings, std::string_view member) {
  const json::Value* object = stream ? stream->Find(settings) : nullptr;
  return object ? str(object->Find(member)) : std::string();
}

// The name the server is probed with, by the rule that the service's endpoints follow too.
std::string serverName(const json::Value& outbound, std::string_view host) {
  const json::Value* stream = outbound.Find("streamSettings");
  return svcproto::ServerName(streamMember(stream, "realitySettings", "serverName"),
                              streamMember(stream, "tlsSettings", "serverName"),
                              streamMember(stream, "xhttpSettings", "host"), host);
}

// An outbound without streamSettings is judged by an empty security value, the same as one whose
// security is missing.
bool speaksTLS(const json::Value& outbound) {
  const json::Value* stream = outbound.Find("streamSettings");
  return svcproto::SpeaksTLS(stream ? str(stream->Find("security")) : "");
}

// "proxy", or "proxy-" and decimal digits.
bool proxyTag(std::string_view tag) {
  if (!tag.starts_with("proxy")) return false;
  tag.remove_prefix(5);
  if (tag.empty()) return true;
  if (!tag.starts_with('-') || tag.size() == 1) return false;
  return std::all_of(tag.begin() + 1, tag.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// deepPlan relies on the last condition: it dereferences firstServer's result without a test, so
// an outbound with no entry in vnext or servers must be refused here. A missing network reads as
// empty, matches no UDP transport and is accepted.
bool checkable(const json::Value& outbound) {
  std::string tag = str(outbound.Find("tag"));
  std::string protocol = str(outbound.Find("protocol"));
  if (!proxyTag(tag) || protocol.empty() || local(protocol) || oneOf(kUDPOnly, protocol)) {
    return false;
  }
  const json::Value* stream = outbound.Find("streamSettings");
  std::string network = stream ? str(stream->Find("network")) : "";
  return !oneOf(kUDPTransports, network) && firstServer(outbound) != nullptr;
}

// The addresses of every server that a profile's outbounds name, lower-cased.
std::vector<std::string> serverHosts(const collect::ProfileConfig& profile) {
  std::vector<std::string> out;
  auto config = profile.Config.empty() ? base::Result<json::Value>() : profile.Config.Parse();
  const json::Value* outbounds = config ? config->Find("outbounds") : nullptr;
  if (!outbounds || !outbounds->AsArray()) return out;
  for (const json::Value& o : *outbounds->AsArray()) {
    for (std::string& host : outboundHosts(o)) out.push_back(std::move(host));
  }
  return out;
}

// What the check leaves out: the profiles in Kyrgyzstan, and every server address that such a profile uses, in
// whichever profile it appears.
struct kyrgyzPart {
  // These point into the vector given to kyrgyzOf, which must outlive this object and must not be
  // resized or reordered meanwhile.
  std::vector<const collect::ProfileConfig*> profiles;
  std::set<std::string, std::less<>> hosts;
};

kyrgyzPart kyrgyzOf(const std::vector<collect::ProfileConfig>& profiles) {
  kyrgyzPart out;
  for (const collect::ProfileConfig& p : profiles) {
    if (!svcproto::KyrgyzProfile(p)) continue;
    out.profiles.push_back(&p);
    for (std::string& h : serverHosts(p)) out.hosts.insert(std::move(h));
  }
  return out;
}

// Compares addresses, not contents: the profile must be an element of the very vector that
// kyrgyzOf read. A copy of it would never match.
bool kyrgyzProfile(const kyrgyzPart& k, const collect::ProfileConfig& p) {
  return std::find(k.profiles.begin(), k.profiles.end(), &p) != k.profiles.end();
}

// The host is trimmed and lower-cased because the set holds its hosts in that form. The port plays
// no part: with k.test:1080 in a left-out profile, k.test:8443 is refused too. An empty profile
// name is skipped, or it would match every endpoint without a name.
bool kyrgyzEndpoint(const kyrgyzPart& k, const collect::Endpoint& e) {
  if (k.hosts.contains(text::ToLower(text::TrimSpace(e.Host))) || svcproto::KyrgyzName(e.Name)) return true;
  return std::any_of(k.profiles.begin(), k.profiles.end(), [&](const collect::ProfileConfig* p) {
    return !text::TrimSpace(p->Name).empty() && text::EqualFold(text::TrimSpace(p->Name), text::TrimSpace(e.Name));
  });
}

}  // namespace

// Takes in all entries of both lists, where firstServer stops at the first one, so an address that
// is only a second entry is still barred.
std::vector<std::string> outboundHosts(const json::Value& outbound) {
  std::vector<std::string> out;
  auto add = [&](const json::Value* server) {
    std::string host = server ? text::ToLower(text::TrimSpace(str(server->Find("address")))) : std::string();
    if (!host.empty()) out.push_back(std::move(host));
  };
  const json::Value* settings = outbound.Find("settings");
  if (!settings) return out;
  for (const char* list : {"vnext", "servers"}) {
    const json::Value* l = settings->Find(list);
    if (!l || !l->AsArray()) continue;
    for (const json::Value& server : *l->AsArray()) add(&server);
  }
  add(settings);  // the flat form: the address in the settings themselves
  return out;
}

std::set<std::string, std::less<>> kyrgyzHosts(const std::vector<collect::ProfileConfig>& profiles) {
  return kyrgyzOf(profiles).hosts;
}

std::vector<collect::Endpoint> withoutKyrgyz(const std::vector<collect::ProfileConfig>& profiles,
                                             std::vector<collect::Endpoint> endpoints) {
  const kyrgyzPart kyrgyz = kyrgyzOf(profiles);
  std::erase_if(endpoints, [&](const collect::Endpoint& e) { return kyrgyzEndpoint(kyrgyz, e); });
  return endpoints;
}

DeepPlan deepPlan(const std::vector<collect::ProfileConfig>& profiles) {
  DeepPlan plan;
  const kyrgyzPart kyrgyz = kyrgyzOf(profiles);
  for (size_t from = 0; from < profiles.size(); ++from) {
    const collect::ProfileConfig& profile = profiles[from];
    // A skipped profile leaves no record, which is why the plan keeps the original positions in
    // from.
    if (kyrgyzProfile(kyrgyz, profile)) continue;
    collect::ProfileProbe pp{.ID = profile.ID, .Name = profile.Name, .CDN = profile.CDN};
    auto config = profile.Config.empty() ? base::Result<json::Value>() : profile.Config.Parse();
    const json::Value* outbounds = config ? config->Find("outbounds") : nullptr;
    int proxies = 0;
    if (outbounds && outbounds->AsArray()) {
      for (const json::Value& o : *outbounds->AsArray()) {
        if (!checkable(o)) continue;
        // Counted before the address checks and the merging, so two proxy outbounds to one server
        // make the profile a balancer although its Servers holds a single index.
        ++proxies;
        const json::Value* server = firstServer(o);
        std::string host(text::TrimSpace(str(server->Find("address"))));
        collect::ServerProbe sp{.Name = profile.Name,
                                .Host = host,
                                .Port = num(server->Find("port")),
                                .SNI = serverName(o, host),
                                .CDN = profile.CDN,
                                .NoTLS = !speaksTLS(o)};
        if (sp.Host.empty() || sp.Port == 0) continue;
        if (kyrgyz.hosts.contains(text::ToLower(text::TrimSpace(sp.Host)))) continue;
        // Host, port and server name together identify a server; the same host and port under
        // another name is a second server. The host keeps its own letter case, so the comparison
        // has to ignore it.
        auto same = std::find_if(plan.servers.begin(), plan.servers.end(), [&](const DeepServer& d) {
          return text::EqualFold(d.probe.Host, sp.Host) && d.probe.Port == sp.Port &&
                 text::EqualFold(d.probe.SNI, sp.SNI);
        });
        // Taken before push_back, which may invalidate the iterator. When nothing matched, the
        // distance equals the list's size, which is the index the new server is about to get. With
        // a.test at 0, a profile naming A.TEST and then b.test records 0 and 1.
        int at = static_cast<int>(same - plan.servers.begin());
        if (same == plan.servers.end()) plan.servers.push_back({.probe = std::move(sp), .outbound = o});
        // A profile that names one server in several outbounds refers to it once.
        if (std::find(pp.Servers.begin(), pp.Servers.end(), at) == pp.Servers.end()) pp.Servers.push_back(at);
      }
    }
    const json::Value* routing = config ? config->Find("routing") : nullptr;
    const json::Value* balancers = routing ? routing->Find("balancers") : nullptr;
    pp.Balancer = proxies > 1 || (balancers && balancers->AsArray() && !balancers->AsArray()->empty());
    plan.profiles.push_back(std::move(pp));
    // Grows in step with plan.profiles. If only the profiles at 1 and 4 are kept, from is {1, 4}.
    plan.from.push_back(from);
  }
  return plan;
}

std::vector<collect::Endpoint> endpointsWithProfiles(const collect::Options& options) {
  const std::vector<collect::ProfileConfig>& profiles =
      options.ServerCheck ? options.ServerCheck->Profiles : options.Profiles;
  if (profiles.empty()) return options.Endpoints;
  DeepPlan plan = deepPlan(profiles);
  std::vector<std::string> names(plan.servers.size());
  // Two passes, and the first name set stays. If "bal" uses a.test and b.test and "single" uses
  // b.test, the first pass names b.test "single", and the second names only a.test "bal".
  for (bool balancers : {false, true}) {
    for (const collect::ProfileProbe& p : plan.profiles) {
      if (p.Balancer != balancers) continue;
      for (int at : p.Servers) {
        if (names[static_cast<size_t>(at)].empty()) names[static_cast<size_t>(at)] = p.Name;
      }
    }
  }
  std::vector<collect::Endpoint> out;
  for (size_t i = 0; i < plan.servers.size(); ++i) {
    const collect::ServerProbe& s = plan.servers[i].probe;
    out.push_back({.Name = names[i].empty() ? s.Name : names[i],
                   .Host = s.Host,
                   .Port = s.Port,
                   .SNI = s.SNI,
                   .CDN = s.CDN,
                   .NoTLS = s.NoTLS});
  }
  // What the check never probes: the names and server addresses of the profiles in Kyrgyzstan (which have no record
  // in the plan) and of profiles without a server of the plan.
  const kyrgyzPart kyrgyz = kyrgyzOf(profiles);
  // Starts as false so that profiles without a record count as unprobed; from leads each record
  // back to its place in profiles.
  std::vector<bool> probed(profiles.size(), false);
  for (size_t k = 0; k < plan.profiles.size(); ++k) probed[plan.from[k]] = !plan.profiles[k].Servers.empty();
  std::vector<std::string> unprobedNames;
  std::vector<std::pair<std::string, int>> unprobedAt;
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (probed[i]) continue;
    unprobedNames.push_back(profiles[i].Name);
    auto config = profiles[i].Config.empty() ? base::Result<json::Value>() : profiles[i].Config.Parse();
    const json::Value* outbounds = config ? config->Find("outbounds") : nullptr;
    if (!outbounds || !outbounds->AsArray()) continue;
    // Outbounds are taken here without the checkable filter, since the UDP-only ones it refuses
    // are among the addresses to hold back.
    for (const json::Value& o : *outbounds->AsArray()) {
      if (const json::Value* server = firstServer(o); server) {
        unprobedAt.emplace_back(text::TrimSpace(str(server->Find("address"))), num(server->Find("port")));
      }
    }
  }
  for (const collect::Endpoint& e : options.Endpoints) {
    // A caller's endpoint without a server name is probed with its host, as the plan's are.
    const std::string sni = e.SNI.empty() ? e.Host : e.SNI;
    auto listed = std::any_of(out.begin(), out.end(), [&](const collect::Endpoint& o) {
      return text::EqualFold(o.Host, e.Host) && o.Port == e.Port && text::EqualFold(o.SNI, sni);
    });
    // A name match is enough by itself, while an address from unprobedAt must agree in port as
    // well: h.test:443 there holds back H.test:443 but not H.test:8443. The Kyrgyzstan rule comes
    // on top and ignores the port.
    auto unprobed =
        std::any_of(unprobedNames.begin(), unprobedNames.end(),
                    [&](const std::string& n) { return !n.empty() && text::EqualFold(n, e.Name); }) ||
        std::any_of(unprobedAt.begin(), unprobedAt.end(),
                    [&](const auto& at) { return text::EqualFold(at.first, e.Host) && at.second == e.Port; }) ||
        kyrgyzEndpoint(kyrgyz, e);
    if (!listed && !unprobed) out.push_back(e);
  }
  return out;
}

}  // namespace doctor::probe
