// The per-server check: every server of the subscription profiles tested with real traffic through one run of the
// proxy core, which gives each server a SOCKS5 inbound of its own on the loopback.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"
#include "doctor/probe/reach.hpp"  // kNoAddressPastVPN

namespace doctor::probe {

// The check's error texts that the analysis recognises.
inline constexpr std::string_view kXrayNoAccess = "xray не запустился: нет доступа (антивирус?)";
inline constexpr std::string_view kXrayMissing = "нет файла xray для проверки серверов";

// The whole check's limit.
inline constexpr auto kDeepLimit = std::chrono::seconds(180);

// One server of the plan: where it is, and its outbound of the profile it was first found in.
struct DeepServer {
  collect::ServerProbe probe;
  json::Value outbound;
};

// The servers of the profiles and the profiles' records: each proxy outbound (a tag "proxy" or "proxy-N", neither a
// direct, blackhole, DNS or loopback one, nor one that only speaks UDP) is one server, the same host, port and server
// name (without regard to case) counted once. A server's name is its REALITY or TLS name, else its xhttp host, else
// its host, as the service names its endpoints (svcproto::ServerName).
struct DeepPlan {
  std::vector<DeepServer> servers;
  std::vector<collect::ProfileProbe> profiles;
  // The position of each record's profile in the list the plan was made of: the profiles in Kyrgyzstan have no
  // record, so the two lists are not parallel.
  std::vector<size_t> from;
};
DeepPlan deepPlan(const std::vector<collect::ProfileConfig>& profiles);

// Every server address that an outbound names (each entry of settings.vnext and settings.servers, and the flat
// form's settings.address), trimmed and lower-cased.
std::vector<std::string> outboundHosts(const json::Value& outbound);
// Every server address that the profiles in Kyrgyzstan use, which no check may reach, lower-cased.
std::set<std::string, std::less<>> kyrgyzHosts(const std::vector<collect::ProfileConfig>& profiles);
// The endpoints without those in Kyrgyzstan, by the rule the plan applies: an endpoint whose name says so or is the
// name of a profile in Kyrgyzstan, or whose host such a profile uses. Every probe of a server the caller names goes
// through it.
std::vector<collect::Endpoint> withoutKyrgyz(const std::vector<collect::ProfileConfig>& profiles,
                                             std::vector<collect::Endpoint> endpoints);

// The endpoints to probe directly: with profiles, one for each server of the plan (named after the first profile
// that uses it, the profiles that are no balancers first), then the caller's endpoints not among them; without, the
// caller's. The caller's endpoints named or addressed like a profile that the check never probes are left out.
std::vector<collect::Endpoint> endpointsWithProfiles(const collect::Options& options);

// A random login word for the core's inbounds of one run, so that other programs of the machine cannot use them.
std::string deepLogin();
// A free TCP port on the loopback, as the system hands one out.
base::Result<int> freeLoopbackPort();

// The core's configuration: inbound i on 127.0.0.1:ports[i] with the login, routed to server i's outbound.
std::string deepConfig(const DeepPlan& plan, const std::vector<int>& ports, std::string_view user,
                       std::string_view pass);

// The per-server check's own starter: the core at path runs "run -c stdin:" with the configuration on its standard
// input and the asset folder in XRAY_LOCATION_ASSET, inside a job that ends it with the returned object, and is taken
// as started once every port accepts a connection.
base::Result<std::unique_ptr<collect::RunningCore>> startXray(const base::Context& ctx, std::string_view path,
                                                              std::string_view assets, std::string_view config,
                                                              const std::vector<int>& ports);

// The per-server checks: in process through the options' ServerCheck when given, else through one run of the core
// at XrayPath over the options' profiles; none when there is nothing to check. With a bound adapter, each server's
// address is looked up past the VPN first.
std::optional<collect::DeepProbe> probeDeep(const base::Context& ctx, const NetEnv& env, std::string_view boundIf,
                                            const collect::Options& options);

}  // namespace doctor::probe
