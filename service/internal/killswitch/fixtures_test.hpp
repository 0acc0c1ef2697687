// The policy that the kill switch's tests start from: a TUN session with the kill switch on, every program permitted
// and the tunnel adapter known.
#pragma once

#include <cstdint>

#include "service/internal/killswitch/killswitch.hpp"

namespace killswitch {

inline Policy tunPolicy(uint64_t luid = 42) {
  return Policy{.Block = true,
                .BlockOutsideDNS = true,
                .BlockIPv6 = true,
                .XrayPath = "C:\\VPN\\xray.exe",
                .ServicePath = "C:\\VPN\\kvelo-svc.exe",
                .DoctorPath = "C:\\VPN\\kvelo-doctor.exe",
                .TunLUID = luid};
}

}  // namespace killswitch
