// ICMP echo from a chosen source address, so that echoes leave through the physical adapter and not through a VPN;
// the ping of the router and the resolvers, and the search for the largest payload that crosses unfragmented.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/collect/snapshot.hpp"
#include "net/address.hpp"

namespace doctor::probe {

using collect::MTUProbe;
using collect::PingStat;
struct NetEnv;

// The system's IP status codes of an echo.
namespace ipstatus {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kNetUnreachable = 11002;
inline constexpr uint32_t kHostUnreachable = 11003;
inline constexpr uint32_t kPacketTooBig = 11009;
inline constexpr uint32_t kTimedOut = 11010;
inline constexpr uint32_t kTTLExpired = 11013;
inline constexpr uint32_t kGeneralFailure = 11050;
}  // namespace ipstatus

// One echo: a reply with its status and time, or none with the system's code (0 when it gave none).
struct EchoResult {
  bool replied = false;
  uint32_t status = 0;
  int64_t ms = 0;
};

// An open ICMP handle of the system.
class IcmpChannel {
 public:
  virtual ~IcmpChannel() = default;
  virtual EchoResult echo(const std::optional<net::IpAddress>& source, const net::IpAddress& target,
                          std::string_view data, bool dontFragment, std::chrono::milliseconds timeout) = 0;
};
base::Result<std::unique_ptr<IcmpChannel>> openIcmp();

// The word for an IP status, and the flag it sets.
std::string icmpWord(uint32_t status);

PingStat icmpPing(const base::Context& ctx, const std::optional<net::IpAddress>& source, std::string_view target,
                  int count, int size, bool dontFragment, std::chrono::milliseconds timeout);
// The same over a given channel opener, for tests.
PingStat icmpPingWith(const base::Context& ctx, const std::function<base::Result<std::unique_ptr<IcmpChannel>>()>& open,
                      const std::optional<net::IpAddress>& source, std::string_view target, int count, int size,
                      bool dontFragment, std::chrono::milliseconds timeout);

// Four-echo pings of each target at once, labelled; none without a ping function or targets.
std::vector<PingStat> pingAll(const base::Context& ctx, const NetEnv& env, const std::vector<std::string>& targets,
                              const std::string& label, int count);
// None without a ping function.
std::optional<MTUProbe> probeMTU(const base::Context& ctx, const NetEnv& env, const std::string& target);

}  // namespace doctor::probe
