// The small address and program questions the analysers and the repair targets share.
#include <algorithm>
#include <set>

#include "base/text/number.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/proxyissues.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

// The network of "a.b.c.d/n" holds the IPv4 address.
bool inPrefix(std::string_view prefix, const net::IpAddress& ip) {
  // Bad input is answered with false, not an error: a prefix without a slash, an IPv6 address on
  // either side, or a length that does not parse all simply hold nothing.
  auto slash = prefix.find('/');
  if (slash == std::string_view::npos || !ip.IsV4()) return false;
  auto net = net::IpAddress::Parse(prefix.substr(0, slash));
  auto parsed = text::ParseInt<int>(prefix.substr(slash + 1));
  // A length that fails to parse becomes -1, so the range check below rejects it together with
  // values above 32.
  int len = parsed ? *parsed : -1;
  if (!net || !net->IsV4() || len < 0 || len > 32) return false;
  auto bits = [](const net::IpAddress& a) {
    auto b = a.bytes();
    // The first byte goes to the top, so that the leading bits of the number are the network part
    // the mask keeps.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  };
  uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (bits(*net) & mask) == (bits(ip) & mask);
}

bool anyPrefixHolds(const collect::Adapter& a, const net::IpAddress& ip) {
  return std::any_of(a.IPv4.begin(), a.IPv4.end(), [&](const std::string& p) { return inPrefix(p, ip); });
}

}  // namespace

// A listed process counts as running by its presence, but a service has to be in the "running"
// state: a stopped NordVPN service adds nothing. A program seen both ways appears once.
std::set<std::string, std::less<>> runningSigs(const Snapshot& s) {
  std::set<std::string, std::less<>> out;
  for (const collect::Process& p : s.Processes)
    if (!p.Sig.empty()) out.insert(p.Sig);
  for (const collect::Service& svc : s.Services)
    if (!svc.Sig.empty() && svc.State == "running") out.insert(svc.Sig);
  return out;
}

// Three outcomes: no value when neither kind of probe was made, true when one TCP or HTTP probe
// succeeded, and false only when probes exist and all failed.
std::optional<bool> internetOK(const collect::NetResults& n) {
  if (n.Internet.empty() && !n.HTTP) return std::nullopt;
  bool ok = std::any_of(n.Internet.begin(), n.Internet.end(), [](const collect::TCPProbe& p) { return p.OK; });
  return ok || (n.HTTP && n.HTTP->OK);
}

// Needs either one strong sign or two separate weak ones. A plain answer together with a good
// neutral verdict is enough alone; otherwise two different sources are required. A captive portal
// rules the whole question out first.
bool mangledNet(const collect::NetResults& n) {
  if (n.Captive && n.Captive->Captive) return false;
  std::set<std::string> sources;
  // Returns true only for the strong sign, but also fills sources as it goes, so both calls have
  // to run before the set is counted.
  auto walk = [&](const std::vector<collect::EndpointProbe>& probes) {
    for (const collect::EndpointProbe& p : probes) {
      if (p.PlainFrom.empty()) continue;
      if (goodVerdict(p.Neutral)) return true;
      sources.insert(p.PlainFrom);
    }
    return false;
  };
  if (n.Endpoints && walk(*n.Endpoints)) return true;
  if (walk(n.OwnSites)) return true;
  for (const collect::CanaryProbe& c : n.Canaries)
    if (c.Plain) sources.insert(c.Target);
  // The set removes repeats: two probes with the same PlainFrom count as one, and a canary with
  // another target makes it two.
  return sources.size() >= 2;
}

// A measured result over the default route decides, even when it is false. Without it, the general
// internet result is used only if there were VPN probes, and an unknown result counts as not
// working.
bool vpnPathWorks(const Snapshot& s) {
  if (s.Net.ViaDefault) return *s.Net.ViaDefault;
  if (!s.Net.ViaVPN.empty()) return internetOK(s.Net).value_or(false);
  return false;
}

// An adapter with a known signature is judged by its own program alone. For an unrecognised
// adapter any running non-corporate VPN might be the owner, so one is enough.
bool anyVPNRunning(const Facts& f, const collect::Adapter& a) {
  if (const collect::vpnSig* sig = collect::adapterSig(a)) return f.running.contains(sig->Name) || sig->AlwaysLive;
  for (const std::string& name : f.running) {
    const collect::vpnSig* sig = collect::sigByName(name);
    if (sig != nullptr && !sig->Corporate) return true;
  }
  return false;
}

// The other VPNs by their adapters, then those seen only as the owner of a live local proxy.
std::vector<vpnPresence> vpnPresences(const Snapshot& s, const Facts& f) {
  std::vector<vpnPresence> out;
  std::set<std::string, std::less<>> seen;
  // Holds positions, not pointers, because out is still growing and may move its elements.
  std::vector<size_t> unmatched;
  for (const collect::Adapter& a : s.Adapters) {
    if (!a.Up || collect::adapterKind(a) != "vpn") continue;
    // Adapter points into the snapshot, so the snapshot must outlive the presences and its adapter
    // list must not change meanwhile.
    vpnPresence p{.Label = collect::adapterLabel(a),
                  .Sig = collect::adapterSig(a),
                  .Adapter = &a,
                  .HasDefault = holdsDefault(s, a.Index)};
    if (p.Sig != nullptr) {
      p.Running = f.running.contains(p.Sig->Name) || p.Sig->AlwaysLive;
      seen.insert(std::string(p.Sig->Name));
    } else {
      unmatched.push_back(out.size());
    }
    out.push_back(std::move(p));
  }
  std::vector<std::string> unseen;
  for (const std::string& name : f.running) {
    const collect::vpnSig* sig = collect::sigByName(name);
    if (sig != nullptr && !sig->Corporate && !seen.contains(name)) unseen.push_back(name);
  }
  std::sort(unseen.begin(), unseen.end());
  // Pairs an unknown adapter with a program that has no adapter only when there is exactly one of
  // each. With two on either side the match would be a guess. Adding the name to seen keeps the
  // proxy loop from listing it again.
  if (unmatched.size() == 1 && unseen.size() == 1) {
    vpnPresence& p = out[unmatched.front()];
    p.Sig = collect::sigByName(unseen.front());
    p.Label = unseen.front();
    p.Running = true;
    seen.insert(unseen.front());
  }
  // Runs after the pairing, since it reads Running. An adapter is stale when it holds the default
  // route, no program that could own it runs, and the path is not known to work.
  if (!vpnPathWorks(s)) {
    for (vpnPresence& p : out) {
      if (p.Adapter != nullptr && p.HasDefault && !p.Running && !anyVPNRunning(f, *p.Adapter)) p.Stale = true;
    }
  }
  // A running program without an adapter of its own still takes the traffic when a proxy setting points at its live
  // local proxy.
  std::vector<collect::ProxyIssue> issues;
  if (!unseen.empty()) issues = collect::proxyIssues(s);
  for (const std::string& name : unseen) {
    if (seen.contains(name)) continue;
    // Listening may be unknown, and only a proxy confirmed to be listening makes its owner count.
    bool live = std::any_of(issues.begin(), issues.end(), [&](const collect::ProxyIssue& i) {
      return i.Owner == name && i.Listening && *i.Listening;
    });
    if (!live) continue;
    out.push_back({.Label = name, .Sig = collect::sigByName(name), .Running = true, .Proxy = true});
    seen.insert(name);
  }
  return out;
}

// A stale adapter is left out although it holds the default route. A presence known by its proxy
// counts without any route.
std::vector<vpnPresence> Facts::activeVPNs() const {
  std::vector<vpnPresence> out;
  for (const vpnPresence& p : vpns)
    if ((p.HasDefault && !p.Stale) || p.Proxy) out.push_back(p);
  return out;
}

bool goodVerdict(std::string_view verdict) { return verdict == "ok" || verdict == "slow"; }

// Takes the first matching adapter in snapshot order, not the one with the longest prefix. Null
// means that no adapter that is up has the address in its IPv4 networks.
const collect::Adapter* upAdapterFor(const Snapshot& s, const net::IpAddress& ip) {
  for (const collect::Adapter& a : s.Adapters)
    if (a.Up && anyPrefixHolds(a, ip)) return &a;
  return nullptr;
}

bool isCurrentGateway(const Snapshot& s, const net::IpAddress& ip) {
  for (const collect::Adapter& a : s.Adapters) {
    if (!collect::isUplink(a)) continue;
    for (const std::string& g : a.Gateways) {
      // IPv6 gateways are often link-local and written with a zone, such as fe80::1%3, which a
      // strict parse would refuse.
      auto gw = net::IpAddress::Parse(g, {.allowZone = true});
      if (gw && *gw == ip) return true;
    }
  }
  return false;
}

bool vpnLikeAddr(const Snapshot& s, const net::IpAddress& ip) {
  if (!ip.IsV4() || !collect::inRange(ip, collect::Range::kVpnLike)) return false;
  for (const collect::Adapter& a : s.Adapters)
    if (collect::isUplink(a) && anyPrefixHolds(a, ip)) return false;
  return true;
}

bool vpnPrivateAddr(const Snapshot& s, const net::IpAddress& ip) {
  return vpnLikeAddr(s, ip) && upAdapterFor(s, ip) == nullptr;
}

}  // namespace doctor::analyze
