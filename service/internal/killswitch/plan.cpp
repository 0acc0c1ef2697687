// The rule table of the kill switch: which filters each policy needs on each layer, highest weight first.
#include "service/internal/killswitch/plan.hpp"

#include <span>

#include <fmt/format.h>

namespace killswitch {
namespace {

// Within the sublayer the matching filter of the highest weight decides: the program, loopback and tunnel permits
// beat the DNS blocks, which beat the local-network, DHCP and sign-in permits, which beat the catch-all block.
constexpr uint64_t kWeightCore = 15;
constexpr uint64_t kWeightLoopback = 14;
constexpr uint64_t kWeightOwnPrograms = 13;
constexpr uint64_t kWeightTunnel = 12;
constexpr uint64_t kWeightDNSBlock = 11;
constexpr uint64_t kWeightLocal = 10;
constexpr uint64_t kWeightRest = 0;

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;

struct portRule {
  const char* name;
  uint8_t proto;
  uint16_t port;
};

// Each entry becomes one block rule on each of the two connect layers, six rules in all.
constexpr portRule kDNSBlocks[] = {
    {"DNS мимо туннеля (UDP 53)", kUDP, 53},
    {"DNS мимо туннеля (TCP 53)", kTCP, 53},
    {"DNS мимо туннеля (TCP 853)", kTCP, 853},
};

// What a captive portal's sign-in page needs while everything else stays closed.
constexpr portRule kSignIn[] = {
    {"DNS (UDP 53)", kUDP, 53},
    {"DNS (TCP 53)", kTCP, 53},
    {"HTTP", kTCP, 80},
    {"HTTPS", kTCP, 443},
};

constexpr const char* kLocalV4[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                    "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255/32"};
constexpr const char* kLocalV6[] = {"fe80::/10", "ff00::/8"};

// Only the constant lists above come through here, so the caller gets no error path.
std::vector<net::Prefix> parsePrefixes(std::span<const char* const> texts) {
  std::vector<net::Prefix> out;
  for (const char* t : texts) out.push_back(net::Prefix::Parse(t).value());
  return out;
}

// Each list is parsed once, on the first call, and the returned reference stays valid because the
// lists are function statics.
const std::vector<net::Prefix>& localNets(bool v6) {
  static const std::vector<net::Prefix> v4list = parsePrefixes(kLocalV4);
  static const std::vector<net::Prefix> v6list = parsePrefixes(kLocalV6);
  return v6 ? v6list : v4list;
}

// The array position is the layer's value, so the entries must keep the header's numbering: 0 and
// 1 connect, 2 and 3 receive/accept, odd ones IPv6.
const std::array<Guid, kLayers>& layerKeys() {
  static const std::array<Guid, kLayers> keys{
      *Guid::Parse("{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}"),  // ALE connect, IPv4
      *Guid::Parse("{4A72393B-319F-44BC-84C3-BA54DCB3B6B4}"),  // ALE connect, IPv6
      *Guid::Parse("{E1CD9FE7-F4B5-4273-96C0-592E487B8650}"),  // ALE receive/accept, IPv4
      *Guid::Parse("{A3B42C97-9F04-4672-B87E-CEE9C483257F}"),  // ALE receive/accept, IPv6
  };
  return keys;
}

// The result has no conditions yet and would match everything on its layer; the caller narrows it
// before adding it.
rule permit(std::string name, layer l, uint64_t weight) {
  return rule{.Name = std::move(name), .Layer = l, .Weight = weight, .Permit = true};
}

void planLayer(const Policy& p, layer l, std::vector<rule>& out) {
  // A layer closed for IPv6 is shut to the tunnel and the doctor program too, while xray, loopback
  // and the service keep their permits.
  const bool closedV6 = l.v6() && p.BlockIPv6;
  const bool closes = p.Block || closedV6;

  if (!p.XrayPath.empty()) {
    rule r = permit("xray", l, kWeightCore);
    r.App = p.XrayPath;
    out.push_back(std::move(r));
  }
  rule loop = permit("loopback", l, kWeightLoopback);
  loop.Loopback = true;
  out.push_back(std::move(loop));
  if (!p.ServicePath.empty()) {
    rule r = permit("служба", l, kWeightOwnPrograms);
    r.App = p.ServicePath;
    out.push_back(std::move(r));
  }
  if (!p.DoctorPath.empty() && !closedV6) {
    rule r = permit("«Zuzero»", l, kWeightOwnPrograms);
    r.App = p.DoctorPath;
    out.push_back(std::move(r));
  }
  if (p.TunLUID != 0 && !closedV6) {
    rule r = permit("туннель", l, kWeightTunnel);
    r.TunLUID = p.TunLUID;
    out.push_back(std::move(r));
  }
  if ((p.Block || p.BlockOutsideDNS) && !p.Portal && l.connect()) {
    for (const portRule& d : kDNSBlocks) {
      out.push_back(
          rule{.Name = d.name, .Layer = l, .Weight = kWeightDNSBlock, .Proto = d.proto, .RemotePort = d.port});
    }
  }
  // Sign-in is opened on connect IPv4 only. Without Block that layer has no catch-all, so there
  // would be nothing to open.
  if (p.Portal && p.Block && l.value == 0) {
    for (const portRule& s : kSignIn) {
      rule r = permit(std::string("вход в сеть Wi-Fi: ") + s.name, l, kWeightLocal);
      r.Proto = s.proto;
      r.RemotePort = s.port;
      out.push_back(std::move(r));
    }
  }
  // The local and DHCP permits only make exceptions to the catch-all, so a layer that stays open
  // needs none of the three.
  if (!closes) return;
  for (const net::Prefix& prefix : localNets(l.v6())) {
    rule r = permit("локальная сеть " + prefix.ToString(), l, kWeightLocal);
    r.Remote = prefix;
    out.push_back(std::move(r));
  }
  // Both ports are fixed but the address is not, so a DHCP server outside the local ranges is
  // reachable as well.
  rule dhcp = permit(l.v6() ? "DHCPv6" : "DHCP", l, kWeightLocal);
  dhcp.Proto = kUDP;
  dhcp.LocalPort = l.v6() ? 546 : 68;
  dhcp.RemotePort = l.v6() ? 547 : 67;
  out.push_back(std::move(dhcp));
  // Permit stays false and no condition is set, so this blocks whatever no heavier rule matched.
  out.push_back(rule{.Name = "всё остальное", .Layer = l, .Weight = kWeightRest});
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces are accepted only as a pair; text with a single one has the wrong length and is refused
  // below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    // The groups hold 8, 4, 4, 4 and 12 digits, all even, so a pair never spans a dash and the 32
    // digits fill the 16 bytes exactly.
    int hi = hexDigit(text[i]);
    int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i++;
  }
  Guid g;
  // The first three fields are read as numbers, highest byte first: "C38D57D1" gives 0xC38D57D1.
  // The last eight bytes keep their text order.
  g.data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (size_t i = 0; i < 8; i++) g.data4[i] = b[8 + i];
  return g;
}

std::string Guid::ToString() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

std::optional<Guid> layer::key() const {
  if (value >= kLayers) return std::nullopt;
  return layerKeys()[value];
}

std::vector<rule> plan(const Policy& policy) {
  std::vector<rule> out;
  if (policy.Empty()) return out;
  for (uint8_t l = 0; l < kLayers; l++) planLayer(policy, layer{l}, out);
  return out;
}

}  // namespace killswitch
