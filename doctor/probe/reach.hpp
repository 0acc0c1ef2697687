// What the network lets through: the proxies the settings name, the product's servers and sites past the VPN (a
// plain-HTTP answer to a TLS hello, a retry with a neutral name), well-known sites at home and abroad, and the
// running client's tunnel with its stall test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"

namespace doctor::probe {

using collect::CanaryProbe;
using collect::EndpointProbe;
using collect::ProxyProbe;
using collect::TunnelProbe;

// The detail of a server whose address the adapter's DNS could not give.
inline constexpr std::string_view kNoAddressPastVPN = "не удалось узнать адрес сервера мимо VPN";

// Whether each "host:port" is listening; this machine's through the local dialer.
std::vector<ProxyProbe> probeProxies(const base::Context& ctx, const NetEnv& env,
                                     const std::vector<std::string>& addrs);

// The server answered the TLS hello with plain HTTP.
bool plainHTTPReply(const base::Error& err);
// What a second TLS hello to an endpoint met: the address that answered it with plain HTTP, or an alert from the
// server; neither when it was anything else.
struct helloAnswer {
  std::string plainFrom;
  bool alert = false;
};
helloAnswer secondHello(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                        std::string_view sni);
// The address actually reached when the server answers plain HTTP, else "".
std::string plainReplyFrom(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                           std::string_view sni);
std::pair<std::string, bool> plainFrom(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                                       std::string_view sni);

struct TLSVerdict {
  std::string verdict;
  int64_t tcpMs = 0;
  int64_t tlsMs = 0;
  std::string detail;
};
// TCP, then a TLS hello without a certificate check.
TLSVerdict tlsProbe(const base::Context& ctx, const NetEnv& env, std::string_view host, int port, std::string_view sni);
// The step a server has: tlsProbe for one that speaks TLS, the TCP connection alone for one that does not.
TLSVerdict serverStep(const base::Context& ctx, const NetEnv& env, std::string_view host, int port,
                      std::string_view sni, bool speaksTLS);

// At most 6 at a time; endpoints the destination filter refused are left out.
std::vector<EndpointProbe> probeEndpoints(const base::Context& ctx, const NetEnv& env,
                                          const std::vector<collect::Endpoint>& endpoints);
std::vector<EndpointProbe> probeOwnSites(const base::Context& ctx, const NetEnv& env,
                                         const std::vector<std::string>& hosts);
// The Russian sites, then the foreign ones; any answer, whatever its status, counts as reached.
std::vector<CanaryProbe> probeCanaries(const base::Context& ctx, const NetEnv& env);

TunnelProbe probeTunnel(const base::Context& ctx, const NetEnv& env, std::string_view socks);
TunnelProbe probeTunnelVia(const base::Context& ctx, const std::function<health::Result(const base::Context&)>& check);
// A tunnel that carries nothing ("zombie") may run to a server that this network blocks: the TCP and TLS steps to the
// tunnel's server endpoints, made directly, tell it. An endpoint that the endpoint probe has checked already keeps
// that probe's answer; the others are probed side by side. When every endpoint fails at one of the steps the verdict
// becomes "tls" (some TCP step passed) or "tcp"; an endpoint that answers, or one that taught nothing, keeps "zombie".
void tellServerStep(const base::Context& ctx, const NetEnv& env, TunnelProbe& p,
                    const std::vector<collect::Endpoint>& servers, const std::vector<EndpointProbe>& probed);

}  // namespace doctor::probe
