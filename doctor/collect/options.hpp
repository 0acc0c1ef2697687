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
#include "base/stream.hpp"
#include "core/health/health.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "net/socket.hpp"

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

// Connections through a proxy core that a host opened for a check; closed when the check is done.
class CoreDialer {
 public:
  virtual ~CoreDialer() = default;
  // A connection to "host:port" over `network` ("tcp" or "udp") through the core.
  virtual base::Result<base::StreamPtr> Dial(const base::Context& ctx, std::string_view network,
                                             std::string_view address) = 0;
  virtual void Close() = 0;
};
using CoreDialerPtr = std::shared_ptr<CoreDialer>;
// TCP connections through the core.
inline net::DialFunc DialThrough(const CoreDialerPtr& dialer) {
  return [dialer](const base::Context& ctx, std::string_view, std::string_view target) {
    return dialer->Dial(ctx, "tcp", target);
  };
}

// Opens the host's core on proxy-core outbounds (JSON texts).
using OpenServers = std::function<base::Result<CoreDialerPtr>(const base::Context&, const std::vector<std::string>&)>;

// A host's own server check in its process: its profiles, its core, and whether the stall test is left out.
struct ServerCheck {
  std::vector<ProfileConfig> Profiles;
  OpenServers Open;
  bool NoDownload = false;  // every server gets the light plan, without the stall test
};

// Passed by value: a run works on its own copy, so what it changes (the endpoint list) never reaches the caller.
struct Options {
  bool Deep = false;  // adds the MTU probe
  std::vector<Endpoint> Endpoints;
  std::vector<std::string> OwnDomains;
  std::string TunnelSocks;              // host:port of the running client's SOCKS inbound
  std::vector<Endpoint> TunnelServers;  // the endpoints of the server that the running tunnel goes to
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
