// Choosing an outbound for a connection: the first rule whose conditions all hold, else the default (first) outbound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lab/xray/config.hpp"

namespace xray {

// What a connection is known by when it is routed.
struct Target {
  std::string inboundTag;
  std::string network = "tcp";
  std::string host;  // a name, or an address literal
  uint16_t port = 0;
  // The addresses to test IP rules against: the literal, or a name's addresses when the routing strategy resolves.
  std::vector<net::IpAddress> ips;
  std::string process;  // the local program's path, when known
};

struct Decision {
  std::string outboundTag;  // empty: no outbound at all (the connection is closed)
  bool byRule = false;      // a rule matched ("->" in the access log) rather than the default (">>")
};

// Whether the routing strategy asks for a name's addresses when no rule matched it by name.
bool ResolvesNames(const std::string& domainStrategy);

// The rules' answer. `outboundTags` are the outbounds in order (the first is the default); `pick` chooses among a
// balancer's candidates.
Decision Route(const std::vector<Rule>& rules, const std::vector<Balancer>& balancers,
               const std::vector<std::string>& outboundTags, const Target& target);

// One domain condition against a name: "full:", "domain:" (the name or a subdomain), "keyword:" or bare (a
// substring), "regexp:".
bool DomainMatches(const std::string& condition, const std::string& host);

// One process condition against a program's path, case-sensitively: a bare name is compared with the path's file
// name, ".exe" removed from both; an entry with a slash is an exact path, or with a trailing slash a folder prefix.
bool ProcessMatches(const std::string& condition, const std::string& path);

}  // namespace xray
