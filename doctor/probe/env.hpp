// The probe environment that every network probe of a run receives: the public addresses, the dialers, the name
// look-ups, the checks through the proxy core and the clock; and the small pieces all probes share (the short error
// words, their HTTP client, the fault guard).
//
// An environment is filled before the probes start and only read while they run; a probe that needs a variant
// changes a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "core/health/health.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"
#include "net/http/client.hpp"
#include "net/socket.hpp"
#include "net/tls/tls.hpp"

namespace doctor::probe {

// The public addresses the probes use. The resolvers recur: the first global one (with JSON DNS over HTTPS and an
// IPv6 address), the second global one (with a JSON DNS API) and the Russian one.
struct ProbeURLs {
  std::vector<std::string> Internet;  // "address:port"
  std::string HTTP;
  std::string Captive;
  std::string CaptiveBody;
  std::vector<std::string> Clock;
  std::vector<std::string> DoH;  // templates with one "%s" for the query-escaped name
  std::string ControlDomain;
  std::string NeutralSNI;
  std::string Freeze;
  std::vector<std::string> CanaryRU;
  std::vector<std::string> CanaryForeign;
  std::string DeepProbe;                // empty: the tunnel check's own
  std::vector<std::string> DeepSites;   // empty: the tunnel check's own
  std::vector<std::string> LightSites;  // the site list for servers reached through a content network
  std::string IPv6;                     // "[address]:443"
};

// The built-in table.
const ProbeURLs& defaultURLs();

// IPv4 addresses of the Russian and of the first global resolver: the bound resolver's fallbacks, the ping targets.
inline constexpr std::string_view kRussianResolver = "77.88.8.8";
inline constexpr std::string_view kGlobalResolver = "1.1.1.1";

// What refuses a dial target before it is connected; true means refused. Only the long test sets one.
using DenyFunc = std::function<bool(std::string_view host, int port)>;

// The error of a dial that the destination guard refused, and its kind.
inline constexpr std::string_view kDestDenied = "цель не разрешена";
inline constexpr base::ErrorKind kDenied{"destination denied"};
// A bound resolver that has no server to ask.
inline constexpr std::string_view kNoBoundDNS = "нет DNS для проверок мимо VPN";

// Asks the DNS servers of the adapter the probes leave by. A server of another adapter (the VPN's, say) that the
// system would ask is replaced, once and for good, by the next server of the list in turn.
class BoundResolver {
 public:
  // The adapter's usable IPv4 servers (not loopback, 0.0.0.0 or the fake-address range) come first, then the
  // fallbacks not already listed. The dial must be bound to the adapter.
  BoundResolver(net::DialFunc tcp, net::DatagramDialFunc udp, const std::vector<std::string>& adapterDNS,
                const std::vector<std::string>& fallbacks, int port);

  const std::vector<std::string>& servers() const { return servers_; }
  // The server a query meant for this one goes to; kNoBoundDNS when the list is empty.
  base::Result<std::string> route(std::string_view server);
  // The host's addresses, asked of the servers that the system's own ones route to, each exchange capped at 2 s.
  base::Result<std::vector<net::IpAddress>> lookup(const base::Context& ctx, std::string_view host,
                                                   const std::vector<std::string>& systemServers);

 private:
  net::DialFunc tcp_;
  net::DatagramDialFunc udp_;
  std::vector<std::string> own_;
  std::vector<std::string> servers_;
  int port_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> substitutes_;  // in the order first seen
};

// The probes' outgoing dialer as a value: copying it copies its binding.
struct ProbeDialer {
  base::Duration timeout = std::chrono::seconds(5);
  uint32_t bindIndex = 0;  // 0: unbound
  // Names through the adapter's servers once bound; unset: the system's look-up.
  std::function<base::Result<std::vector<net::IpAddress>>(const base::Context&, std::string_view)> resolve;
  DenyFunc deny;  // the destination guard: unset but in the long test

  base::Result<base::StreamPtr> dial(const base::Context& ctx, std::string_view network,
                                     std::string_view address) const;
  base::Result<std::unique_ptr<net::TcpStream>> dialTcp(const base::Context& ctx, std::string_view address) const;
  base::Result<std::unique_ptr<net::UdpSocket>> dialUdp(const base::Context& ctx, std::string_view address) const;
  net::DialFunc asDialFunc() const;
};

struct NetEnv {
  ProbeURLs urls;
  ProbeDialer dialer;
  ProbeDialer local{.timeout = std::chrono::milliseconds(1500)};  // never bound: for targets on the loopback
  net::LookupFunc lookup;                                         // the system side of the DNS comparison
  bool bound = false;
  int dnsPort = 53;
  // Echoes to a target: count, payload bytes, don't fragment, time-out of one echo. Unset until platformNet.
  std::function<collect::PingStat(const base::Context&, std::string_view target, int count, int size, bool dontFragment,
                                  std::chrono::milliseconds timeout)>
      ping;
  // The endpoint check: TCP, then TLS with the name for a server that speaks it.
  std::function<health::Result(const base::Context&, std::string_view host, int port, std::string_view sni,
                               bool speaksTLS)>
      endpoint;
  std::function<health::Result(const base::Context&, std::string_view socks, const health::Tests&)> viaSocks;
  std::function<base::Result<health::Frozen>(const base::Context&, std::string_view socks, std::string_view url)>
      freeze;
  // The per-server check's starter of the proxy core (path, asset folder, configuration, ports); unset: its own.
  std::function<base::Result<std::unique_ptr<collect::RunningCore>>(const base::Context&, std::string_view path,
                                                                    std::string_view assets, std::string_view config,
                                                                    const std::vector<int>& ports)>
      startXray;
  // The IPv6 probe through the own tunnel dials with this; unset: a plain unbound dialer, so that the system's
  // routes (the tunnel's) decide the path.
  net::DialFunc dialIPv6;
  std::function<base::WallTime()> now;
  std::string rootsPem;  // empty: the system's roots
  DenyFunc denyDest;
  std::shared_ptr<BoundResolver> resolver;  // set when bound

  // The probes' HTTP client: the environment's dialer, never a proxy, TLS handshake 6 s, headers and the whole
  // request within the time-out, at most 64 KiB of headers, redirects returned as they are.
  http::Client httpClient(const tls::ClientConfig& tls, std::chrono::milliseconds timeout) const;
};

// The defaults: dialer 5 s, local 1.5 s, DNS port 53, the given look-up, the health checks, the system clock.
NetEnv newNetEnv(net::LookupFunc lookup);

// Binds the dialer to the adapter (none leaves it unbound): sockets leave by its interface, names are asked of its
// DNS servers with the two fallbacks.
void platformNet(const collect::Snapshot& s, NetEnv& env, const collect::Adapter* adapter);

// The short Russian word for a network failure, by the error's kinds and system codes; "" for none.
std::string shortErr(const base::Status& st);
std::string shortErr(const base::Error& err);

// Runs f; a fault escaping it gives the zero value and false. Nothing is logged.
template <typename T>
std::pair<T, bool> safe(const std::function<T()>& f) {
  try {
    return {f(), true};
  } catch (...) {
    return {T{}, false};
  }
}

// The error classifiers of the server tests, by kind and system code, through every wrapped cause. No error is
// none of them.
bool isTimeout(const base::Error& err);
bool errnoIn(const base::Error& err, std::initializer_list<uint32_t> codes);
bool isConnRefused(const base::Error& err);
bool isConnReset(const base::Error& err);
bool isAccessDenied(const base::Error& err);
bool isNetUnreachable(const base::Error& err);

inline bool isTimeout(const base::Status& st) { return !st && isTimeout(st.error()); }
inline bool isConnRefused(const base::Status& st) { return !st && isConnRefused(st.error()); }
inline bool isConnReset(const base::Status& st) { return !st && isConnReset(st.error()); }
inline bool isAccessDenied(const base::Status& st) { return !st && isAccessDenied(st.error()); }
inline bool isNetUnreachable(const base::Status& st) { return !st && isNetUnreachable(st.error()); }

}  // namespace doctor::probe
