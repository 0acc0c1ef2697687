// The DNS probes: each own domain and a control name resolved by the system and by public DNS over HTTPS past the
// VPN, and one raw query to every DNS server of the adapters and of the name-resolution policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/probe/env.hpp"
#include "doctor/probe/plan.hpp"

namespace doctor::probe {

using collect::DNSCompare;
using collect::DNSServerProbe;

// One record for each name, then one for the control name when it is given (also when the list holds it).
std::vector<DNSCompare> probeDNS(const base::Context& ctx, const NetEnv& env, const std::vector<std::string>& names,
                                 const std::string& control);
// The name's IPv4 addresses from the environment's DNS-over-HTTPS templates, tried in order.
base::Result<std::vector<std::string>> doh(const base::Context& ctx, const NetEnv& env, std::string_view name);
// The addresses of the A records of a JSON DNS answer.
base::Result<std::vector<std::string>> parseDoHJSON(std::string_view body);

// One query to each target at once, in target order; a bound environment asks each through the target's adapter.
std::vector<DNSServerProbe> probeDNSServers(const base::Context& ctx, const NetEnv& env,
                                            const std::vector<DNSTarget>& targets, std::string_view name);
// One query; where the environment is bound, `via` (an interface index; 0: none) takes the binding's place.
DNSServerProbe queryDNS(const base::Context& ctx, const NetEnv& env, std::string_view adapter, std::string_view server,
                        std::string_view name, uint32_t via = 0);
// A recursive A question for the name, and its id.
std::pair<std::string, uint16_t> dnsQuery(std::string_view name);

}  // namespace doctor::probe
