// What a subscription's profiles are to a server choice: which take part and in which order, which are travel
// profiles or balancers with a real choice, and the endpoints their configurations name. Pure functions: no state,
// no lock, no input or output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/svcproto/svcproto.hpp"
#include "service/internal/app/account/cache.hpp"

namespace app {

// One outbound of a configuration, as far as a server choice reads it.
struct Outbound {
  std::string Tag;
  std::string Protocol;
  std::string Settings;  // raw JSON, read by Endpoint
  std::string RealityName, TLSName, XHTTPHost;
  std::string Security;  // the stream's security word: "tls", "reality" or none

  // The server's host (as written) and port; an empty host and port 0 when the settings cannot be read.
  std::pair<std::string, int> Endpoint() const;
  // The TLS server name to probe the host with.
  std::string SNI(const std::string& host) const;
};

// The candidates of a server choice: for an id that profile alone; for "auto" the last one used, the automatic
// balancers, the balancers with a real choice, then every profile that is neither CDN nor travel, each once.
std::vector<CachedProfile> candidates(const std::vector<CachedProfile>& profiles, const std::string& want,
                                      const std::string& last);
bool isTravel(const CachedProfile& p);
// More than one exit outbound.
bool multiExit(std::string_view config);
// The proxy outbounds (vless, vmess, trojan, shadowsocks), in order; none when the configuration cannot be read.
std::vector<Outbound> proxyOutbounds(std::string_view config);
// The outbounds that carry traffic out: those tagged "proxy" or "proxy-…", else the first proxy outbound.
std::vector<Outbound> exitOutbounds(std::string_view config);
// A host and port worth probing.
bool usableEndpoint(const std::string& host, int port);
// The probe endpoints of a set of profiles: non-balancers first, each server once, none of a server in Kyrgyzstan of
// the set and none at an address that such a server of the set uses (a balancer's exit may be one).
std::vector<doctor::svcproto::Endpoint> endpointsFor(const std::vector<CachedProfile>& profiles);
// Drops every endpoint at an address that a server in Kyrgyzstan of the list uses.
void withoutKyrgyz(std::vector<doctor::svcproto::Endpoint>& endpoints, const std::vector<CachedProfile>& all);
// A server in Kyrgyzstan, which no check contacts: its country is "KG" in any letter case, or its name says so.
bool kyrgyzServer(const CachedProfile& p);
// The endpoints of the running tunnel's profile, without any address that a server in Kyrgyzstan of the whole list
// uses (a balancer's exit may be one).
std::vector<doctor::svcproto::Endpoint> tunnelEndpoints(const CachedProfile& current,
                                                        const std::vector<CachedProfile>& all);
// A display name without flag letters and variation selectors, white space joined by one blank.
std::string plainName(std::string_view name);

}  // namespace app
