// The TUN inbound's adapter, which the core makes when it starts and which goes with it.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace xray {

class TunAdapter {
 public:
  // Natively a kernel TUN device, up, under the configuration's adapter name, as the core makes it on Linux: a name
  // that an interface cannot take (a space, say) fails the start. A Windows program under Wine cannot make an
  // adapter: there it opens nothing. The error's message is the system's.
  static base::Result<std::unique_ptr<TunAdapter>> Open(const std::string& name, int mtu);
  virtual ~TunAdapter() = default;
};

}  // namespace xray
