// The input of one diagnosis run: what to check and the callbacks through which the run reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/health/health.hpp"
#include "doctor/svcproto/svcproto.hpp"

namespace doctor::collect {

using svcproto::Endpoint;
using svcproto::ProfileConfig;

// Progress of one run: the step's title, how many steps are done and how many there are.
using ProgressFn = std::function<void(const std::string& title, int done, int total)>;

// A proxy core started for the per-server check: ending the object ends the core.
class RunningCore {
 public:
  virtual ~RunningCore() = default;
};
// Starts a core from its configuration, once every port of the list accepts connections on the loopback.
using CoreStarter = std::function<base::Result<std::unique_ptr<RunningCore>>(
    const base::Context&, std::string_view config, const std::vector<int>& ports)>;

// A host's own server check in its process: its profiles, its core, and whether the stall test is left out.
struct ServerCheck {
  std::vector<ProfileConfig> Profiles;
  CoreStarter Open;
  bool NoDownload = false;
};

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
  std::optional<collect::ServerCheck> ServerCheck;  // set only by a host that checks servers in its own process
  bool OwnClient = false;                           // asked for by the product's own client
  bool GamesOnly = false;
  bool Long = false;  // the long network test instead of a normal run
  std::function<bool()> OwnVPNOn;
  // Only a host that runs the diagnosis in its own process gives this: the network kind now ("wifi" or
  // "cellular"), which the long test and the in-process server check ask at the moment they need it.
  std::function<std::string()> NetNow;
  std::function<void(const std::string&)> Current;  // a line about the current activity
};

// The endpoints whose host is a literal IPv6 address (not an IPv4-mapped one) left out; the input stays as it is.
std::vector<Endpoint> dropIPv6Endpoints(const std::vector<Endpoint>& endpoints);

}  // namespace doctor::collect
