// The leak protection's wanted state, and the engine that keeps exactly one set of system filters in force for it.
//
// All filters live in one dynamic filter session: the system removes them with the session, when the engine closes
// it or when the process ends for any reason. The engine writes no log of its own; every failure goes back to the
// caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/address.hpp"

namespace killswitch {

// The wanted protection, compared field by field as a whole.
struct Policy {
  bool Block = false;            // everything that no permit matches is blocked, DNS included (unless Portal)
  bool BlockOutsideDNS = false;  // DNS that leaves neither through the tunnel nor from a permitted program is blocked
  bool BlockIPv6 = false;        // the IPv6 layers are closed but for the core, loopback, the service, local nets
  std::string XrayPath;          // the proxy core's program, permitted everywhere; empty = no such rule
  std::string ServicePath;       // the service's own program, permitted everywhere; empty = no such rule
  std::string DoctorPath;        // the running diagnostics program, permitted; empty = no such rule
  uint64_t TunLUID = 0;          // the tunnel adapter, whose traffic is permitted; 0 = no tunnel
  std::string TunName;           // not read on Windows (always empty); takes part in equality
  std::optional<net::IpAddress> TunDNS;  // not read on Windows (always none); takes part in equality
  bool Portal = false;  // a captive-portal sign-in runs: no DNS block, and with Block DNS, HTTP and HTTPS permitted

  // No filters at all, whatever the other fields hold.
  bool Empty() const { return !Block && !BlockOutsideDNS && !BlockIPv6; }
  // The copy that keeps the three flags and leaves every other field empty.
  Policy FlagsOnly() const {
    Policy p;
    p.Block = Block;
    p.BlockOutsideDNS = BlockOutsideDNS;
    p.BlockIPv6 = BlockIPv6;
    return p;
  }
  bool operator==(const Policy&) const = default;
};

// The kind of a failed Apply whose cause is a program the system cannot identify (its file missing, or taken away
// by an antivirus): only that program's permit stands in the way.
inline constexpr base::ErrorKind ErrAppID{"WFP: AppID"};

class Engine {
 public:
  virtual ~Engine() = default;
  // Brings the filters in force to the policy. An equal policy while the session is open changes nothing; an empty
  // one closes the session; on failure the filters of the previous policy stay in force.
  virtual base::Status Apply(const Policy& policy) = 0;
  // Removes every filter by closing the session; the next non-empty Apply opens a new one.
  virtual base::Status Close() = 0;
};

// An engine that filters nothing: what the service core uses when it is given none.
class Noop final : public Engine {
 public:
  base::Status Apply(const Policy&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
};

// Who owns a filter set: the provider and sublayer keys, the sublayer's weight and the display name.
struct Owner {
  std::string_view provider;
  std::string_view sublayer;
  uint16_t weight = 0;
  std::string_view name;
};

// The service's kill switch, and the hold that the client update keeps while it installs.
inline constexpr Owner kService{"{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F401}", "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F402}",
                                65535, "Orvanta VPN"};
inline constexpr Owner kUpdateHold{"{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F403}", "{6F1C2A7E-3B54-4E2D-9A61-0D5E7C21F404}",
                                   65534, "Orvanta VPN (обновление)"};

// The system's filtering engine for that owner.
std::unique_ptr<Engine> NewEngine(const Owner& owner);

}  // namespace killswitch
