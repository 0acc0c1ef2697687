// The machine the analysers' tests start from: one working wired uplink with its default route.
#pragma once

#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze {

inline void uplink(Snapshot& s) {
  s.OS = "windows";
  s.Adapters = {collect::Adapter{.Index = 4,
                                 .Name = "Ethernet",
                                 .Description = "Realtek PCIe GbE",
                                 .IfType = 6,
                                 .Up = true,
                                 .Hardware = true,
                                 .IPv4 = {"192.168.1.10/24"},
                                 .Gateways = {"192.168.1.1"}}};
  s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 4}};
}

}  // namespace doctor::analyze
