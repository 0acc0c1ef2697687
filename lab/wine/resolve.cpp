// Name look-ups through the system (GetAddrInfoExW). On Windows the DNS Client service asks the DNS servers from its
// own process, so a kill switch that lets only its own programs out blocks those queries, and the look-up fails as
// on a machine whose DNS servers do not answer. Under Wine the calling process asks the servers itself. Here the
// lab's filtering platform, when it is the one loaded, is asked whether the DNS Client's query would reach any of
// the system's DNS servers; when none, the look-up fails as on Windows. Otherwise it is the system's own call.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "labwfp.h"
#include "os/handle/entry.hpp"

namespace {

using LookupFn = INT(WSAAPI*)(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*, PADDRINFOEXW*, timeval*, LPOVERLAPPED,
                              LPLOOKUPSERVICE_COMPLETION_ROUTINE, LPHANDLE);

constexpr wchar_t kDnsClient[] = L"C:\\windows\\system32\\svchost.exe";
constexpr uint32_t kConnectV4[4] = {0xc38d57d1, 0x4c3305a7, 0xbc7f4f90, 0x820ee6ee};

// The system's IPv4 DNS servers, as the DNS Client would ask them.
std::vector<std::string> dnsServers() {
  ULONG size = 0;
  std::vector<char> buf;
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  while (rc == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size > 0 ? size : sizeof(FIXED_INFO));
    size = static_cast<ULONG>(buf.size());
    rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buf.data()), &size);
  }
  std::vector<std::string> out;
  if (rc != ERROR_SUCCESS) return out;
  for (const IP_ADDR_STRING* s = &reinterpret_cast<FIXED_INFO*>(buf.data())->DnsServerList; s; s = s->Next) {
    if (s->IpAddress.String[0] != '\0') out.emplace_back(s->IpAddress.String);
  }
  return out;
}

// Whether the filters in force block the DNS Client's queries to every DNS server; false without the lab's platform.
bool dnsClientBlocked() {
  // The program's own library, loaded with the kill switch: none loaded, nothing filters this program's view.
  HMODULE m = GetModuleHandleW(L"fwpuclnt.dll");
  auto classify = m ? handle::Entry<LabWfpClassifyFn>(m, "LabWfpClassify") : nullptr;
  if (classify == nullptr) return false;
  std::vector<std::string> servers = dnsServers();
  if (servers.empty()) return false;
  for (const std::string& server : servers) {
    LabWfpPacket p{};
    std::copy(std::begin(kConnectV4), std::end(kConnectV4), p.layer);
    p.program = kDnsClient;
    p.remote = server.c_str();
    p.proto = IPPROTO_UDP;
    p.remotePort = 53;
    wchar_t by[256];
    if (classify(&p, by, 256) != 0) return false;
  }
  return true;
}

INT WSAAPI getAddrInfoExW(PCWSTR name, PCWSTR service, DWORD space, LPGUID provider, const ADDRINFOEXW* hints,
                          PADDRINFOEXW* result, timeval* timeout, LPOVERLAPPED overlapped,
                          LPLOOKUPSERVICE_COMPLETION_ROUTINE completion, LPHANDLE cancel) {
  static auto lookupReal = handle::Entry<LookupFn>(L"ws2_32.dll", "GetAddrInfoExW");
  if (dnsClientBlocked()) {
    *result = nullptr;
    WSASetLastError(WSATRY_AGAIN);
    return WSATRY_AGAIN;
  }
  return lookupReal(name, service, space, provider, hints, result, timeout, overlapped, completion, cancel);
}

}  // namespace

// The import slot the linker would otherwise fill from the system's library.
extern "C" {
extern void* const fillGetAddrInfoExW asm("__imp_GetAddrInfoExW");
void* const fillGetAddrInfoExW = reinterpret_cast<void*>(&getAddrInfoExW);
}
