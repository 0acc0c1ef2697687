// The options of one proxy-core configuration build and the local SOCKS5 accounts it refers to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace xcfg {

// "tun": a system-wide TUN inbound; "proxy": local SOCKS5 and HTTP inbounds. Empty means "tun".
using Mode = std::string;
inline constexpr std::string_view kModeTun = "tun";
inline constexpr std::string_view kModeProxy = "proxy";

// "vpn": game programs travel through the VPN (the game bridge or the server); "direct": they leave directly.
// Empty means "direct".
using GameRoute = std::string;
inline constexpr std::string_view kGameRouteVpn = "vpn";
inline constexpr std::string_view kGameRouteDirect = "direct";

// A local SOCKS5 account on the loopback address, shared with the games channel, which creates the bridge and its
// fallback account.
struct SocksAccount {
  int Port = 0;
  std::string User;
  std::string Pass;
};

// Addresses that the service resolved for the servers' host names, used by the core instead of its own resolution.
using HostMap = std::map<std::string, std::vector<std::string>>;

// Everything local that one build needs besides the server's host configuration. The builder works on a copy and
// fills the defaults there; the caller's record never changes.
struct Options {
  std::string Mode;     // a Mode
  std::string TunName;  // also the adapter's description
  int MTU = 0;
  std::string TunGateway;  // IPv4 address with prefix length
  std::vector<std::string> TunDNS;
  int SocksPort = 0;        // proxy mode
  int HTTPPort = 0;         // proxy mode
  int HealthSocksPort = 0;  // 0: no health inbound
  std::string HealthSocksUser;
  std::string HealthSocksPass;  // the inbound asks for the account only when this is set
  bool DNSHijack = false;
  std::vector<std::string> BypassProcesses;
  int StatsAPIPort = 0;  // 0: no statistics API
  std::string LogPath;   // empty: no error-log file
  std::string LogLevel;
  std::string TunGateway6;  // IPv6 address with prefix length
  HostMap ServerHosts;
  bool ConnLog = false;  // access and DNS lines to the core's standard output
  std::vector<std::string> GameProcesses;
  std::string GameRoute;        // a GameRoute
  std::set<std::string> GeoIP;  // codes of the core's geo IP file, in upper case
  bool GameRUOff = false;
  int ProbeSocksPort = 0;  // 0: no probe inbound
  std::string ProbeSocksUser;
  std::string ProbeSocksPass;
  bool GameDNS = false;
  std::optional<SocksAccount> GameBridge;
  std::optional<SocksAccount> GameFallback;
  bool SystemDNS = false;  // no effect on the Windows configuration
  bool IPv6Off = false;    // no effect on the Windows configuration
  bool GamesOnly = false;
};

}  // namespace xcfg
