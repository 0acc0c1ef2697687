// Dialing past the tunnel: the physical adapter that carries the default route, look-ups through its own DNS
// servers, and sockets bound to it whatever the routing table says. Without binding, the same package is the plain
// IPv4 dialer and resolver of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"
#include "os/adapters/adapters.hpp"

namespace directdial {

struct Iface {
  uint32_t Index = 0;
  std::string Name;
  std::vector<net::IpAddress> DNS;  // its IPv4 DNS servers, in the system's order
};

// The physical adapter to leave by now. No usable adapter is a local fault (netx::kLocalFault).
base::Result<Iface> Physical();
// The choice itself, over the system's adapters and IPv4 default routes.
base::Result<Iface> Choose(const std::vector<adapters::Adapter>& all, const std::vector<adapters::Route>& routes);

class Dialer {
 public:
  struct Options {
    bool Bind = false;                          // bind sockets to the physical adapter and ask its DNS servers
    base::Duration Timeout{};                   // the connect limit per address; zero or less means 5 s
    std::function<base::Result<Iface>()> Find;  // the adapter finder; Physical when absent
  };
  explicit Dialer(Options options) : options_(std::move(options)) {}

  // TCP over IPv4, whatever network is named.
  base::Result<base::StreamPtr> DialContext(const base::Context& ctx, std::string_view network,
                                            std::string_view address) const;
  base::Result<std::vector<net::IpAddress>> LookupIPv4(const base::Context& ctx, std::string_view host) const;

  // The two as the function types the clients take; this dialer must outlive them.
  net::DialFunc AsDialFunc() const;
  net::LookupFunc AsLookup() const;

 private:
  // The adapter chosen at most 5 s ago, a failure included; only with Bind.
  base::Result<Iface> current() const;
  base::Result<std::vector<net::IpAddress>> lookup(const base::Context& ctx, std::string_view host,
                                                   const std::optional<Iface>& iface) const;

  Options options_;
  mutable std::mutex mu_;
  mutable std::optional<base::Result<Iface>> cached_;
  mutable base::TimePoint chosenAt_{};
};

// An IPv4 UDP socket on 0.0.0.0 and port (0: any), bound to the adapter with this index when it is not 0.
base::Result<std::unique_ptr<net::UdpSocket>> ListenUDP4(uint32_t index, uint16_t port);

// The public resolvers asked after an adapter's own.
inline const char* const kPublicResolvers[] = {"77.88.8.8", "1.1.1.1"};

}  // namespace directdial
