// GetAddrInfoExW, called synchronously on the look-up's own thread: its cancel call is a failing stub under Wine,
// so abandoning a look-up is done above, by not waiting for it.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "net/dns/system_sys.hpp"

namespace dns::sys {

base::Result<std::vector<net::IpAddress>> Lookup(const std::string& host, bool v4, bool v6) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  ADDRINFOEXW hints{};
  hints.ai_family = v4 && v6 ? AF_UNSPEC : (v4 ? AF_INET : AF_INET6);
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOEXW* list = nullptr;
  std::wstring wide = base::Wide(host);
  INT rc = GetAddrInfoExW(wide.c_str(), nullptr, NS_DNS, nullptr, &hints, &list, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return base::Fail(base::SystemError("GetAddrInfoExW", static_cast<uint32_t>(rc)));
  std::vector<net::IpAddress> out;
  // MinGW declares ai_next with a misspelt, incomplete tag; the record is the same.
  for (ADDRINFOEXW* ai = list; ai; ai = reinterpret_cast<ADDRINFOEXW*>(ai->ai_next)) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      out.push_back(net::IpAddress::V4(std::span<const uint8_t, 4>(reinterpret_cast<uint8_t*>(&sin->sin_addr), 4)));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      out.push_back(net::IpAddress::V6(std::span<const uint8_t, 16>(reinterpret_cast<uint8_t*>(&sin6->sin6_addr), 16)));
    }
  }
  FreeAddrInfoExW(list);
  return out;
}

}  // namespace dns::sys
