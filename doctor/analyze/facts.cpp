// The small address and program questions the analysers and the repair targets share.
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

// The network of "a.b.c.d/n" holds the IPv4 address.
bool inPrefix(std::string_view prefix, const net::IpAddress& ip) {
  auto slash = prefix.find('/');
  if (slash == std::string_view::npos || !ip.IsV4()) return false;
  auto net = net::IpAddress::Parse(prefix.substr(0, slash));
  int len = std::atoi(std::string(prefix.substr(slash + 1)).c_str());
  if (!net || !net->IsV4() || len < 0 || len > 32) return false;
  auto bits = [](const net::IpAddress& a) {
    auto b = a.bytes();
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  };
  uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (bits(*net) & mask) == (bits(ip) & mask);
}

bool anyPrefixHolds(const collect::Adapter& a, const net::IpAddress& ip) {
  return std::any_of(a.IPv4.begin(), a.IPv4.end(), [&](const std::string& p) { return inPrefix(p, ip); });
}

}  // namespace

std::set<std::string, std::less<>> runningSigs(const Snapshot& s) {
  std::set<std::string, std::less<>> out;
  for (const collect::Process& p : s.Processes)
    if (!p.Sig.empty()) out.insert(p.Sig);
  for (const collect::Service& svc : s.Services)
    if (!svc.Sig.empty() && svc.State == "running") out.insert(svc.Sig);
  return out;
}

bool goodVerdict(std::string_view verdict) { return verdict == "ok" || verdict == "slow"; }

const collect::Adapter* upAdapterFor(const Snapshot& s, const net::IpAddress& ip) {
  for (const collect::Adapter& a : s.Adapters)
    if (a.Up && anyPrefixHolds(a, ip)) return &a;
  return nullptr;
}

bool isCurrentGateway(const Snapshot& s, const net::IpAddress& ip) {
  for (const collect::Adapter& a : s.Adapters) {
    if (!collect::isUplink(a)) continue;
    for (const std::string& g : a.Gateways) {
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
