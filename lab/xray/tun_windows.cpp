// The TUN adapter of the Windows build, which runs under Wine: no Windows program there can make an adapter, so the
// inbound opens nothing and the core runs on.
#include "lab/xray/tun.hpp"

namespace xray {

base::Result<std::unique_ptr<TunAdapter>> TunAdapter::Open(const std::string&, int) {
  return std::unique_ptr<TunAdapter>();
}

}  // namespace xray
