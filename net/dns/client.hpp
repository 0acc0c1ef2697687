// A stub resolver that asks chosen servers itself, over any datagram and stream transport, and the system's own
// look-up, which a caller can abandon.
//
// Every failure here is of kind kDns as well as: kNotFound (the name does not exist, or has no address of the
// family asked), kTimeout (no server answered in time), or the context's own kind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "net/dns/message.hpp"
#include "net/socket.hpp"

namespace dns {

inline constexpr base::ErrorKind kDns{"DNS failure"};

struct ClientOptions {
  // "1.1.1.1", "1.1.1.1:53", "[2606:4700::1111]:53": asked in this order.
  std::vector<std::string> servers;
  // How to reach a server: UDP first, TCP when the answer was truncated. Unset means direct sockets.
  net::DatagramDialFunc dialUdp;
  net::DialFunc dialTcp;
  std::chrono::milliseconds tryTimeout{1500};  // one exchange with one server
  int attempts = 2;                            // rounds over the whole list
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // One question, to the servers in turn until one answers: an answer is a response with the same id and
  // question, whose code is NOERROR or NXDOMAIN (the latter as an error of kind kNotFound).
  base::Result<Message> Query(const base::Context& ctx, std::string_view name, Type type) const;

  // A host's addresses: A, then AAAA when both families are asked; literals are returned as they are.
  base::Result<std::vector<net::IpAddress>> LookupIp(const base::Context& ctx, std::string_view host, bool v4 = true,
                                                     bool v6 = true) const;
  // LookupIp over both families, as the dialer takes it; this client must outlive it.
  net::LookupFunc AsLookup() const;

 private:
  base::Result<Message> exchange(const base::Context& ctx, const std::string& server, const std::string& query,
                                 uint16_t id, const Question& question) const;
  ClientOptions options_;
  net::Dialer direct_;
};

// The operating system's look-up (getaddrinfo / GetAddrInfoExW). On cancel the call returns at once with the
// context's error; the look-up itself finishes on its own thread and its answer is dropped.
base::Result<std::vector<net::IpAddress>> SystemLookup(const base::Context& ctx, std::string_view host, bool v4 = true,
                                                       bool v6 = true);

// TCP over IPv4 only, names through SystemLookup, each address under the attempt limit: the dialer of the HTTP
// clients that packages fall back on when their caller brings none.
net::DialFunc SystemIPv4Dial(base::Duration attempt, std::chrono::seconds keepAlive = {});

}  // namespace dns
