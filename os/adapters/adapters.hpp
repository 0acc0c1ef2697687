// Network adapters and the route table, as plain records; and which interface carries the default route.
//
// Windows: GetAdaptersAddresses and GetIpForwardTable2 (loaded at run time, with GetIpForwardTable for IPv4 where
// the system lacks it; route edits likewise). Natively: getifaddrs, /sys/class/net, /proc/net/route and ipv6_route,
// /etc/resolv.conf and route edits through rtnetlink, with Windows' type numbers and interface LUIDs built as Windows
// builds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace adapters {

// Interface types (IF_TYPE_*) and the operational status "up".
inline constexpr uint32_t kTypeOther = 1;
inline constexpr uint32_t kTypeEthernet = 6;
inline constexpr uint32_t kTypePpp = 23;
inline constexpr uint32_t kTypeLoopback = 24;
inline constexpr uint32_t kTypeVirtual = 53;
inline constexpr uint32_t kTypeWifi = 71;
inline constexpr uint32_t kTypeTunnel = 131;
inline constexpr uint32_t kTypeMobile = 243;
inline constexpr uint32_t kTypeMobileCdma = 244;
inline constexpr uint32_t kStatusUp = 1;

struct Address {
  std::string ip;  // text form, without a zone
  uint8_t prefix = 0;
  bool v6 = false;
};

struct Adapter {
  uint32_t index = 0;      // the IPv4 interface index (0 without IPv4)
  uint32_t ipv6Index = 0;  // the IPv6 interface index (0 without IPv6)
  uint64_t luid = 0;
  std::string guid;         // the adapter's name, "{...}"
  std::string name;         // the friendly name ("Ethernet", "Wi-Fi")
  std::string description;  // the driver's description
  uint32_t type = 0;
  uint32_t operStatus = 0;
  uint32_t mtu = 0;
  uint32_t ipv4Metric = 0;
  uint32_t ipv6Metric = 0;
  bool dhcp = false;            // DHCP is enabled
  bool hardware = false;        // a hardware interface (the interface row's flag)
  bool mediaConnected = false;  // the interface row's media connect state is "connected"
  uint64_t transmitSpeed = 0;   // bits per second
  std::vector<Address> unicast;
  std::vector<std::string> gateways;
  std::vector<std::string> dns;
};

struct Route {
  std::string destination;  // the prefix's address
  uint8_t prefix = 0;
  std::string nextHop;    // "0.0.0.0" or "::" for an on-link route
  uint32_t scope = 0;     // the IPv6 next hop's scope (its zone), 0 when it has none
  uint32_t index = 0;     // the interface
  uint64_t luid = 0;      // the interface's LUID, 0 when the table gives none
  uint32_t metric = 0;    // the route's own metric, without the interface's
  uint32_t protocol = 0;  // who made it: 2 local, 3 static or by hand, and so on (0 when unknown)
  bool v6 = false;
  bool loopback = false;
};

// Every adapter, both address families.
base::Result<std::vector<Adapter>> List();
// The route table, IPv4 and IPv6 (Wine shows no IPv6 routes).
base::Result<std::vector<Route>> Routes();

// Removes one route of the table, matched by destination, next hop, interface and metric; a route that is already
// gone is no error. Adds one back as it was; one that already exists is no error.
base::Status DeleteRoute(const Route& route);
base::Status AddRoute(const Route& route);

// The interface of the best IPv4 default route: the smallest sum of route metric and the interface's IPv4 metric,
// the lower index on equal sums. Loopback routes and routes through unknown interfaces do not count.
std::optional<uint32_t> DefaultRouteInterface(const std::vector<Route>& routes, const std::vector<Adapter>& adapters);

}  // namespace adapters
