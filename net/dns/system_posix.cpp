// getaddrinfo, with its failures mapped onto the codes Windows gives for the same cases.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/syserr.hpp"
#include "net/dns/system_sys.hpp"

namespace dns::sys {

base::Result<std::vector<net::IpAddress>> Lookup(const std::string& host, bool v4, bool v6) {
  addrinfo hints{};
  hints.ai_family = v4 && v6 ? AF_UNSPEC : (v4 ? AF_INET : AF_INET6);
  // Without a socket type getaddrinfo lists an address once for each type, and the result would
  // hold repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Failures not named below keep this code. A name that exists but has no address of the wanted
    // family counts as not found, like an unknown name, while EAI_AGAIN stays apart as a passing
    // failure that may be tried again.
    uint32_t code = base::win::kWsaNoRecovery;
    if (rc == EAI_NONAME || rc == EAI_NODATA) code = base::win::kWsaHostNotFound;
    if (rc == EAI_AGAIN) code = base::win::kWsaTryAgain;
    return base::Fail(base::Error::System(std::string("getaddrinfo: ") + ::gai_strerror(rc), code));
  }
  std::vector<net::IpAddress> out;
  // The system sorts the list by preference, and that order is kept.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      out.push_back(net::IpAddress::V4(std::span<const uint8_t, 4>(reinterpret_cast<uint8_t*>(&sin->sin_addr), 4)));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      out.push_back(net::IpAddress::V6(std::span<const uint8_t, 16>(reinterpret_cast<uint8_t*>(&sin6->sin6_addr), 16)));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace dns::sys
