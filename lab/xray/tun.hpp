// The TUN inbound's adapter, which the core makes when it starts and which goes with it.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace xray {

class TunAdapter {
 public:
  // Natively a kernel TUN device, up, named by the system and carrying the configuration's adapter name as its alias
  // (kernel names take no spaces), which the adapter list reports as the adapter's name. A Windows program under Wine
  // cannot make an adapter: there it opens nothing. The error's message is the system's.
  static base::Result<std::unique_ptr<TunAdapter>> Open(const std::string& name, int mtu);
  virtual ~TunAdapter() = default;
};

}  // namespace xray
