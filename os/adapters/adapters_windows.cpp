// Adapters and routes from the IP Helper. GetIpForwardTable2 is looked up at run time: where the system does not
// export it, the IPv4 table of GetIpForwardTable stands in.
#include <windows.h>

#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <cstring>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "os/adapters/adapters.hpp"
#include "os/handle/entry.hpp"

namespace adapters {

namespace {

constexpr ULONG kFirstBuffer = 15 * 1024;
constexpr int kAttempts = 5;

std::string ipText(const SOCKADDR* sa) {
  if (sa == nullptr) return {};
  wchar_t buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    InetNtopW(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, INET6_ADDRSTRLEN);
  } else if (sa->sa_family == AF_INET6) {
    InetNtopW(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, INET6_ADDRSTRLEN);
  } else {
    return {};
  }
  return base::Narrow(buf);
}

std::string guidText(const char* name) { return name != nullptr ? name : ""; }

}  // namespace

base::Result<std::vector<Adapter>> List() {
  ULONG size = kFirstBuffer;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < kAttempts && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_INCLUDE_GATEWAYS,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("GetAdaptersAddresses", rc));

  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Adapter ad;
    ad.index = a->IfIndex;
    ad.ipv6Index = a->Ipv6IfIndex;
    ad.luid = a->Luid.Value;
    ad.guid = guidText(a->AdapterName);
    ad.name = a->FriendlyName ? base::Narrow(a->FriendlyName) : "";
    ad.description = a->Description ? base::Narrow(a->Description) : "";
    ad.type = a->IfType;
    ad.operStatus = a->OperStatus;
    ad.mtu = a->Mtu;
    ad.ipv4Metric = a->Ipv4Metric;
    ad.ipv6Metric = a->Ipv6Metric;
    ad.dhcp = a->Flags & IP_ADAPTER_DHCP_ENABLED;
    ad.transmitSpeed = a->TransmitLinkSpeed;
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = a->Luid;
    if (GetIfEntry2(&row) == NO_ERROR) {
      ad.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface;
      ad.mediaConnected = row.MediaConnectState == MediaConnectStateConnected;
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto* sa = u->Address.lpSockaddr;
      ad.unicast.push_back({ipText(sa), u->OnLinkPrefixLength, sa != nullptr && sa->sa_family == AF_INET6});
    }
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next)
      ad.gateways.push_back(ipText(g->Address.lpSockaddr));
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) ad.dns.push_back(ipText(d->Address.lpSockaddr));
    out.push_back(std::move(ad));
  }
  return out;
}

namespace {

using GetTable2 = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
using FreeTable = void(WINAPI*)(PVOID);

base::Result<std::vector<Route>> routesOfTable2(GetTable2 get, FreeTable freeTable) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  DWORD rc = get(AF_UNSPEC, &table);
  if (rc != NO_ERROR) return base::Fail(base::SystemError("GetIpForwardTable2", rc));
  std::vector<Route> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    Route r;
    r.v6 = row.DestinationPrefix.Prefix.si_family == AF_INET6;
    r.destination = ipText(reinterpret_cast<const SOCKADDR*>(&row.DestinationPrefix.Prefix));
    r.prefix = row.DestinationPrefix.PrefixLength;
    r.nextHop = ipText(reinterpret_cast<const SOCKADDR*>(&row.NextHop));
    if (row.NextHop.si_family == AF_INET6) r.scope = row.NextHop.Ipv6.sin6_scope_id;
    r.index = row.InterfaceIndex;
    r.luid = row.InterfaceLuid.Value;
    r.metric = row.Metric;
    r.protocol = row.Protocol;
    r.loopback = row.Loopback;
    out.push_back(std::move(r));
  }
  freeTable(table);
  return out;
}

base::Result<std::vector<Route>> routesOfTable() {
  ULONG size = 0;
  GetIpForwardTable(nullptr, &size, FALSE);
  std::vector<char> buf(size + 1024);
  size = static_cast<ULONG>(buf.size());
  DWORD rc = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buf.data()), &size, FALSE);
  if (rc != NO_ERROR) return base::Fail(base::SystemError("GetIpForwardTable", rc));
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buf.data());
  std::vector<Route> out;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    Route r;
    in_addr dest{}, hop{};
    dest.s_addr = row.dwForwardDest;
    hop.s_addr = row.dwForwardNextHop;
    wchar_t text[INET_ADDRSTRLEN] = {};
    InetNtopW(AF_INET, &dest, text, INET_ADDRSTRLEN);
    r.destination = base::Narrow(text);
    InetNtopW(AF_INET, &hop, text, INET_ADDRSTRLEN);
    r.nextHop = base::Narrow(text);
    // The mask is in network order: its bits set, counted, are the prefix length.
    r.prefix = static_cast<uint8_t>(__builtin_popcount(row.dwForwardMask));
    r.index = row.dwForwardIfIndex;
    r.metric = row.dwForwardMetric1;
    r.protocol = row.dwForwardProto;
    r.loopback = (ntohl(row.dwForwardDest) >> 24) == 127;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

base::Result<std::vector<Route>> Routes() {
  HMODULE iphlp = GetModuleHandleW(L"iphlpapi.dll");
  auto get = handle::Entry<GetTable2>(iphlp, "GetIpForwardTable2");
  auto freeTable = handle::Entry<FreeTable>(iphlp, "FreeMibTable");
  if (get != nullptr && freeTable != nullptr) return routesOfTable2(get, freeTable);
  return routesOfTable();
}

}  // namespace adapters

namespace adapters {
namespace {

using ForwardEntry2 = DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*);

ForwardEntry2 entry2(const char* name) { return handle::Entry<ForwardEntry2>(GetModuleHandleW(L"iphlpapi.dll"), name); }

bool sockaddrOf(const std::string& text, bool v6, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof(out));
  std::wstring wide(text.begin(), text.end());
  if (v6) {
    out.Ipv6.sin6_family = AF_INET6;
    return InetPtonW(AF_INET6, wide.c_str(), &out.Ipv6.sin6_addr) == 1;
  }
  out.Ipv4.sin_family = AF_INET;
  return InetPtonW(AF_INET, wide.c_str(), &out.Ipv4.sin_addr) == 1;
}

base::Result<MIB_IPFORWARD_ROW2> row2(const Route& r) {
  MIB_IPFORWARD_ROW2 row;
  std::memset(&row, 0, sizeof(row));
  row.InterfaceIndex = r.index;
  row.InterfaceLuid.Value = r.luid;
  std::string hop = r.nextHop.substr(0, r.nextHop.find('%'));
  if (!sockaddrOf(r.destination, r.v6, row.DestinationPrefix.Prefix) || !sockaddrOf(hop, r.v6, row.NextHop))
    return base::Fail("маршрут " + r.destination + ": неверный адрес", base::errc::kInvalid);
  if (r.v6) row.NextHop.Ipv6.sin6_scope_id = r.scope;
  row.DestinationPrefix.PrefixLength = r.prefix;
  row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
  row.Metric = r.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(r.protocol != 0 ? r.protocol : MIB_IPPROTO_NETMGMT);
  row.Origin = NlroManual;
  return row;
}

// The IPv4 row of the older interface, where the system lacks the newer.
base::Result<MIB_IPFORWARDROW> row1(const Route& r) {
  MIB_IPFORWARDROW row;
  std::memset(&row, 0, sizeof(row));
  IN_ADDR dest{}, hop{};
  std::wstring wd(r.destination.begin(), r.destination.end()), wh(r.nextHop.begin(), r.nextHop.end());
  if (r.v6 || InetPtonW(AF_INET, wd.c_str(), &dest) != 1 || InetPtonW(AF_INET, wh.c_str(), &hop) != 1)
    return base::Fail("маршрут " + r.destination + ": система не умеет править маршруты IPv6",
                      base::errc::kUnsupported);
  row.dwForwardDest = dest.s_addr;
  row.dwForwardMask = r.prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - r.prefix));
  row.dwForwardNextHop = hop.s_addr;
  row.dwForwardIfIndex = r.index;
  row.dwForwardType = hop.s_addr == 0 ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = r.protocol != 0 ? r.protocol : MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = r.metric;
  return row;
}

}  // namespace

base::Status DeleteRoute(const Route& route) {
  DWORD rc;
  if (auto del = entry2("DeleteIpForwardEntry2")) {
    auto row = row2(route);
    if (!row) return base::Fail(row.error());
    rc = del(&*row);
  } else {
    auto row = row1(route);
    if (!row) return base::Fail(row.error());
    rc = DeleteIpForwardEntry(&*row);
  }
  if (rc == NO_ERROR || rc == ERROR_NOT_FOUND) return base::Ok();
  return base::Fail(base::SystemError("DeleteIpForwardEntry2", rc));
}

base::Status AddRoute(const Route& route) {
  DWORD rc;
  if (auto add = entry2("CreateIpForwardEntry2")) {
    auto row = row2(route);
    if (!row) return base::Fail(row.error());
    rc = add(&*row);
  } else {
    auto row = row1(route);
    if (!row) return base::Fail(row.error());
    rc = CreateIpForwardEntry(&*row);
  }
  if (rc == NO_ERROR || rc == ERROR_OBJECT_ALREADY_EXISTS) return base::Ok();
  return base::Fail(base::SystemError("CreateIpForwardEntry2", rc));
}

}  // namespace adapters
