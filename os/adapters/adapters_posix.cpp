// Adapters and routes on the native target, read from the kernel's files and getifaddrs, in Windows' terms: type
// numbers, LUIDs (type and index as NET_LUID packs them), GUIDs derived from the index.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/syserr.hpp"
#include "base/text/number.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/files.hpp"

namespace adapters {

namespace {

// The kernel's ARPHRD_* numbers, as an interface's "type" file in /sys prints them in decimal.
constexpr int kArpEther = 1, kArpPpp = 512, kArpLoopback = 772, kArpNone = 65534;

// Gives the first line of the file, or empty text when it cannot be opened or read. Callers rely
// on that: a missing value falls through to their value_or default or fails their comparison.
std::string sysValue(const std::string& ifname, const char* what) {
  std::ifstream f("/sys/class/net/" + ifname + "/" + what);
  std::string v;
  std::getline(f, v);
  return v;
}

uint32_t typeOf(const std::string& ifname) {
  // Asked first because a Wi-Fi interface usually reports the Ethernet number in its "type" file
  // and would pass for a wired one below.
  if (files::Exists("/sys/class/net/" + ifname + "/wireless")) return kTypeWifi;
  int arp = text::ParseInt<int>(sysValue(ifname, "type")).value_or(0);
  switch (arp) {
    case kArpEther: return kTypeEthernet;
    case kArpLoopback: return kTypeLoopback;
    case kArpPpp: return kTypePpp;
    case kArpNone: return kTypeVirtual;
    default: return kTypeOther;
  }
}

uint8_t prefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<uint8_t>(__builtin_popcount(bytes[i]));
  return bits;
}

// Takes AF_INET or AF_INET6 only, like prefixOf. inet_ntop writes no zone, so a link-local address
// comes out without its interface.
std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// A number in the kernel's text, 0 when it is none (never an exception).
uint32_t number(std::string_view text, int base = 10) {
  uint32_t v = 0;
  // On failure, overflow included, from_chars leaves v untouched, which is where the 0 comes from.
  // Text after the digits is ignored.
  std::from_chars(text.data(), text.data() + text.size(), v, base);
  return v;
}

// An address of /proc/net/route: eight hex digits of the address as it lies in memory.
std::string v4FromHex(const std::string& hex) {
  in_addr a{};
  // The file prints the address's four bytes as one native integer, so the parsed number goes back
  // without a byte swap. On a little-endian machine "0100A8C0" becomes the bytes C0 A8 00 01, that
  // is 192.168.0.1.
  a.s_addr = static_cast<uint32_t>(number(hex, 16));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

// An address of /proc/net/ipv6_route: 32 hex digits in network order.
std::string v6FromHex(const std::string& hex) {
  in6_addr a{};
  // Each pair of digits makes one byte. The second condition stops at the end of a short text, and
  // the bytes not reached stay zero.
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
    a.s6_addr[i] = static_cast<uint8_t>(number(std::string_view(hex).substr(2 * i, 2), 16));
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  return buf;
}

std::vector<std::string> resolvers() {
  std::vector<std::string> out;
  std::ifstream f("/etc/resolv.conf");
  for (std::string line; std::getline(f, line);) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with another keyword, or with no value, are skipped; the servers keep the file's
    // order. A missing file gives an empty list.
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

}  // namespace

base::Result<std::vector<Route>> Routes() {
  std::vector<Route> out;
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // the header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    Route r;
    r.destination = v4FromHex(dest);
    r.nextHop = v4FromHex(gateway);
    // Counting bits needs no byte order: the mask 00FFFFFF has 24 bits set whichever way it is
    // read, so the prefix is 24.
    r.prefix = static_cast<uint8_t>(__builtin_popcount(static_cast<uint32_t>(number(mask, 16))));
    // The table names interfaces, while Route and Adapter are matched by index. The result is 0 if
    // the interface has gone since the line was written.
    r.index = if_nametoindex(iface.c_str());
    r.metric = number(metric);
    r.loopback = iface == "lo";
    out.push_back(std::move(r));
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, destLen, src, srcLen, hop, metric, refcnt, use, flags, iface;
    if (!(f >> dest >> destLen >> src >> srcLen >> hop >> metric >> refcnt >> use >> flags >> iface)) continue;
    if (iface == "lo") continue;  // the kernel's local and unreachable entries
    Route r;
    r.v6 = true;
    r.destination = v6FromHex(dest);
    // This file writes the prefix length and the metric in hex, unlike the decimal metric of the
    // IPv4 table: "40" is 64 and "00000400" is 1024.
    r.prefix = static_cast<uint8_t>(number(destLen, 16));
    r.nextHop = v6FromHex(hop);
    r.index = if_nametoindex(iface.c_str());
    r.metric = number(metric, 16);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<Adapter>> List() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::LastSystemError("GetAdaptersAddresses"));
  std::map<std::string, Adapter> byName;
  // getifaddrs can return several entries for one interface, which byName gathers into one
  // Adapter. The map sorts by name, so this list keeps the order in which the system gave them.
  std::vector<std::string> order;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    std::string name = i->ifa_name;
    auto [it, fresh] = byName.try_emplace(name);
    Adapter& a = it->second;
    // The properties from /sys are read once, on an interface's first entry; later entries only
    // add addresses.
    if (fresh) {
      order.push_back(name);
      uint32_t index = if_nametoindex(name.c_str());
      // As on Windows the adapter's name is the one its owner gave it (the interface's alias), else the system's.
      std::string alias = sysValue(name, "ifalias");
      a.name = alias.empty() ? name : alias;
      a.description = name;
      a.type = typeOf(name);
      // The type sits from bit 48 up and the index from bit 24: type 6 with index 2 gives
      // 0x0006000002000000.
      a.luid = uint64_t{a.type} << 48 | uint64_t{index} << 24;
      char guid[48];
      // The index fills the last group in hex, so index 10 ends in 00000000000a and two interfaces
      // with different indexes get different GUIDs.
      std::snprintf(guid, sizeof(guid), "{00000000-0000-0000-0000-%012x}", index);
      a.guid = guid;
      a.mtu = text::ParseUint<uint32_t>(sysValue(name, "mtu")).value_or(0);
      auto state = sysValue(name, "operstate");
      bool running = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
      // Some drivers, loopback among them, report "unknown" although they work; for these the UP
      // and RUNNING flags decide. Any other state counts as not up.
      a.operStatus = state == "up" || (state == "unknown" && running) ? kStatusUp : 2;
      a.index = a.ipv6Index = index;
      // A hardware interface has a device behind it; virtual ones (loopback, veth, tun) have none.
      a.hardware = files::Exists("/sys/class/net/" + name + "/device");
      a.mediaConnected = sysValue(name, "carrier") == "1";
      long long mbps = text::ParseInt<long long>(sysValue(name, "speed")).value_or(0);  // -1 when unknown
      // The file gives megabits per second, so 1000 becomes 1000000000 bits per second. An unknown
      // or unreadable speed leaves 0.
      if (mbps > 0) a.transmitSpeed = static_cast<uint64_t>(mbps) * 1000000;
    }
    // An interface without an address still keeps its Adapter, since the record was made above; it
    // just gets no unicast entry.
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    a.unicast.push_back({ipText(i->ifa_addr), prefixOf(i->ifa_netmask), family == AF_INET6});
  }
  // The names and addresses have been copied into strings by now, so nothing points into the list
  // any more.
  freeifaddrs(list);

  auto routes = Routes();
  auto dns = resolvers();
  std::vector<Adapter> out;
  for (const auto& name : order) {
    // Each name stands in the order once, so each record is moved out once. The interface metrics
    // keep their default 0 here, which leaves DefaultRouteInterface to decide by the route's own
    // metric.
    Adapter a = std::move(byName[name]);
    if (routes) {
      for (const auto& r : *routes) {
        // A gateway is the next hop of a default route (prefix 0) through this interface, of
        // either family; an on-link route has no router to name.
        if (r.index == a.index && r.prefix == 0 && r.nextHop != "0.0.0.0" && r.nextHop != "::")
          a.gateways.push_back(r.nextHop);
      }
    }
    // One resolver list serves the whole system: it belongs to the adapters that lead out.
    if (!a.gateways.empty()) a.dns = dns;
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// One route request to the kernel, answered by its acknowledgement: 0 or the negative error number.
int routeRequest(uint16_t type, uint16_t flags, const Route& r) {
  // The attributes follow the two headers without a gap, and nlmsg_len tracks the end of what is
  // filled in. The largest request, for IPv6, needs 20 + 20 + 8 + 8 = 56 of the 128 bytes.
  struct {
    nlmsghdr h;
    rtmsg m;
    char attrs[128];
  } req{};
  int family = r.v6 ? AF_INET6 : AF_INET;
  unsigned char dest[16] = {}, hop[16] = {};
  // inet_pton refuses a zone, so "fe80::1%eth0" is cut to "fe80::1"; the interface goes to the
  // kernel by index instead. Without a '%' the whole text is kept.
  std::string hopText = r.nextHop.substr(0, r.nextHop.find('%'));
  if (inet_pton(family, r.destination.c_str(), dest) != 1 || inet_pton(family, hopText.c_str(), hop) != 1)
    return -EINVAL;
  size_t alen = r.v6 ? 16 : 4;
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  req.m.rtm_family = static_cast<unsigned char>(family);
  req.m.rtm_dst_len = r.prefix;
  req.m.rtm_table = RT_TABLE_MAIN;
  req.m.rtm_protocol = RTPROT_STATIC;
  req.m.rtm_scope = RT_SCOPE_UNIVERSE;
  req.m.rtm_type = RTN_UNICAST;
  // Appends one attribute at the aligned end of the message and moves that end on. An IPv4
  // destination takes 4 bytes of header and 4 of address, so the length goes from 28 to 36.
  auto put = [&](uint16_t kind, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    a->rta_type = kind;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  };
  put(RTA_DST, dest, alen);
  // An all-zero next hop means the destination is reached directly: no gateway is sent, and the
  // scope becomes link.
  bool onLink = std::all_of(hop, hop + alen, [](unsigned char b) { return b == 0; });
  if (!onLink) put(RTA_GATEWAY, hop, alen);
  if (onLink) req.m.rtm_scope = RT_SCOPE_LINK;
  // Has to follow the scope choice above, since it overwrites it.
  if (type == RTM_DELROUTE) {
    // A removal matches any maker and any scope: the route is named by its place alone.
    req.m.rtm_protocol = RTPROT_UNSPEC;
    req.m.rtm_scope = RT_SCOPE_NOWHERE;
  }
  uint32_t oif = r.index, prio = r.metric;
  put(RTA_OIF, &oif, sizeof(oif));
  put(RTA_PRIORITY, &prio, sizeof(prio));

  // A new socket for each request, so the reply read below cannot be left over from an earlier
  // one.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int rc = 0;
  if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    rc = -errno;
  } else {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      rc = -errno;
    } else if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      // The kernel acknowledges with the same message type it uses for errors: an error field of 0
      // means done, otherwise it holds a negative errno.
      if (h->nlmsg_type == NLMSG_ERROR) rc = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  }
  // The failures above have already put errno into rc, so close cannot disturb it.
  close(fd);
  return rc;
}

}  // namespace

base::Status DeleteRoute(const Route& route) {
  int rc = routeRequest(RTM_DELROUTE, 0, route);
  // ESRCH is the kernel's answer when no route matches. Other errors are negated back into a
  // positive errno for SystemError.
  if (rc == 0 || rc == -ESRCH) return base::Ok();
  return base::Fail(base::SystemError("DeleteIpForwardEntry2", -rc));
}

base::Status AddRoute(const Route& route) {
  // With NLM_F_EXCL the kernel answers EEXIST instead of touching a route that is already there,
  // and that answer counts as success below.
  int rc = routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
  if (rc == 0 || rc == -EEXIST) return base::Ok();
  return base::Fail(base::SystemError("CreateIpForwardEntry2", -rc));
}

}  // namespace adapters
