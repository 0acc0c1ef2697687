// The capabilities that sessions take from the proxy-core control, made once for the service program and for the
// tests that drive a real core: the runner, live control, the builder, the probe, the counters and the geo codes.
#pragma once

#include <string>

#include "service/internal/app/deps.hpp"

namespace app {

struct CoreParts {
  std::string xrayPath;  // the core program; its folder holds the geo files
  std::string runDir;    // the data directory's run folder, where live-control sockets live
};

// Fills Runner, Live, Build, Probe, Stats, Inject and GeoIP of the dependencies; the runner hands the access lines
// of its cores to the connection-log journal, so ConnLog is set before.
void AddCoreParts(Deps& d, const CoreParts& parts);

// What the tunnel probe visits at a depth: 0 the probe package's own sites, 1 none besides the probe address, 2 one
// well-known site, 3 none and the probe address once; any other depth acts as 0.
health::Tests ProbeTests(base::Duration timeout, ProbeDepth depth);
// The tunnel probe at a depth, through a core's local SOCKS inbound.
health::Result ProbeTunnel(const base::Context& ctx, const std::string& socks, base::Duration timeout,
                           ProbeDepth depth);

}  // namespace app
