// The hooks through which a platform that runs the diagnosis inside the service's own process hands it its own
// proxy core: the per-server check, the long test's tunnel sections, and what the long test asks of the device. None
// of them exists on Windows, where the doctor runs as a child and starts its own core.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "doctor/svcproto/svcproto.hpp"

namespace doctor::update {

// Connections through a proxy core that the platform opened for a check; closed when the check is done.
class CoreDialer {
 public:
  virtual ~CoreDialer() = default;
  // A connection to "host:port" over `network` ("tcp" or "udp") through the core.
  virtual base::Result<base::StreamPtr> Dial(const base::Context& ctx, std::string_view network,
                                             std::string_view address) = 0;
  virtual void Close() = 0;
};
using CoreDialerPtr = std::shared_ptr<CoreDialer>;

// Opens the platform's core on proxy-core outbounds (JSON texts), for the per-server check.
using OpenServers = std::function<base::Result<CoreDialerPtr>(const base::Context&, const std::vector<std::string>&)>;
// Opens the platform's core on a configuration whose inbounds were emptied, with the tag of the inbound that was
// removed, for the long test's tunnel sections. A result with neither a dialer nor an error counts as a failure.
using LongCoreFunc =
    std::function<base::Result<CoreDialerPtr>(const base::Context&, std::string_view config, std::string_view tag)>;

// The per-server check in the service's own process.
struct InProcessServers {
  std::vector<svcproto::ProfileConfig> Profiles;
  OpenServers Open;
  bool NoDownload = false;  // every server gets the light plan, without the download measurement
};

}  // namespace doctor::update
