// Destinations of bridged flows and which of them the channel carries.
#include "service/internal/awg/target.hpp"

namespace awg {

// Sorts destinations into addresses and names and decides which are carried. targetFrom parses the
// text, checkTarget refuses a zero port, an IPv6 address, certain special IPv4 addresses or a
// malformed name, and hostPort gives a dialable text. No name is looked up here, so an address
// found for one needs its own check, as the tunnel's resolve does.
std::string Target::hostPort() const {
  if (Addr) return net::JoinHostPort(Addr->ToString(), Port);
  return net::JoinHostPort(Host, Port);
}

Target targetFrom(std::string_view address, uint16_t port) {
  if (auto ip = net::IpAddress::Parse(address)) return Target{ip->Unmap(), {}, port};
  return Target{std::nullopt, std::string(address), port};
}

const base::Error& errBadTarget() {
  static const base::Error kBad("awg: адрес назначения не годится");
  return kBad;
}

const base::Error& errIPv6Target() {
  static const base::Error kV6("awg: IPv6 не используем");
  return kV6;
}

namespace {

bool nameAllowed(std::string_view name) {
  // One final dot goes before the length test, so 253 characters plus a dot pass, while "." alone
  // becomes empty and is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253 || name.starts_with('.') || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool addressAllowed(const net::IpAddress& ip) {
  auto b = ip.bytes();
  if (ip.IsUnspecified() || b[0] == 127) return false;                 // 0.0.0.0, loopback
  // The mask keeps the top four bits, so first bytes 224 to 239 all give 224.
  if ((b[0] & 0xF0) == 224) return false;                              // multicast
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local
  return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // broadcast
}

}  // namespace

std::optional<base::Error> checkTarget(const Target& target) {
  if (target.Port == 0) return errBadTarget();
  if (!target.Addr) {
    if (!nameAllowed(target.Host)) return errBadTarget();
    return std::nullopt;
  }
  net::IpAddress ip = target.Addr->Unmap();
  // Has to come before addressAllowed, which judges the first four bytes as an IPv4 address.
  if (!ip.IsV4()) return errIPv6Target();
  if (!addressAllowed(ip)) return errBadTarget();
  return std::nullopt;
}

}  // namespace awg
