// The input of one diagnosis run: what to check and the callbacks through which the run reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "core/health/health.hpp"
#include "doctor/svcproto/svcproto.hpp"

namespace doctor::collect {

using svcproto::Endpoint;
using svcproto::ProfileConfig;

// Progress of one run: the step's title, how many steps are done and how many there are.
using ProgressFn = std::function<void(const std::string& title, int done, int total)>;

// Passed by value: a run works on its own copy, so what it changes (the endpoint list) never reaches the caller.
struct Options {
  bool Deep = false;  // adds the MTU probe
  std::vector<Endpoint> Endpoints;
  std::vector<std::string> OwnDomains;
  std::string TunnelSocks;  // host:port of the running client's SOCKS inbound
  // A host's own tunnel check, used when TunnelSocks is empty.
  std::function<health::Result(const base::Context&)> TunnelCheck;
  ProgressFn Progress;
  std::vector<ProfileConfig> Profiles;
  std::string XrayPath;
  std::string XrayAssets;
  bool OwnClient = false;  // asked for by the product's own client
  bool GamesOnly = false;
  bool Long = false;  // the long network test instead of a normal run
  std::function<bool()> OwnVPNOn;
  std::function<void(const std::string&)> Current;  // a line about the current activity
};

// The endpoints whose host is a literal IPv6 address (not an IPv4-mapped one) left out; the input stays as it is.
std::vector<Endpoint> dropIPv6Endpoints(const std::vector<Endpoint>& endpoints);

}  // namespace doctor::collect
