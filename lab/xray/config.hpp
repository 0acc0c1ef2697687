// The core's configuration as the core reads it: loading (JSON with comments, any letter case in names) and the two
// stages of checks, each refusal worded as the core words it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace xray {

inline constexpr std::string_view kVersion = "26.7.28";

struct Account {
  std::string user, pass;
};

struct Inbound {
  std::string tag;
  std::string protocol;  // lower case: socks, http, tun, dokodemo-door
  std::string listen = "0.0.0.0";
  uint16_t port = 0;
  bool passwordAuth = false;  // socks: "auth": "password"
  bool udp = false;           // socks: UDP ASSOCIATE allowed
  std::vector<Account> accounts;
  std::string tunName;  // tun: the adapter's name
  int tunMtu = 0;       // tun: its MTU; 0: the system's
};

struct Outbound {
  std::string tag;
  std::string protocol;  // lower case, aliases resolved: freedom, blackhole, socks, http, vless, trojan, dns, loopback
  // socks and http: the one server; vless and trojan: the server and its credential (id or password).
  std::string address;
  uint16_t port = 0;
  std::string user, pass;
  std::string redirect;  // freedom: "host:port" every connection goes to instead
};

// A port condition: single ports and ranges.
struct PortRange {
  uint16_t from = 0, to = 0;
};

struct Rule {
  std::string ruleTag;
  std::string outboundTag, balancerTag;
  std::vector<std::string> inboundTag;
  std::vector<PortRange> port;
  std::vector<std::string> network;  // "tcp", "udp"
  std::vector<net::Prefix> ip;
  std::vector<std::string> domain;   // "domain:", "full:", "keyword:", "regexp:" or a bare keyword
  std::vector<std::string> process;  // as written; matched case-sensitively

  bool HasCondition() const {
    return !inboundTag.empty() || !port.empty() || !network.empty() || !ip.empty() || !domain.empty() ||
           !process.empty();
  }
};

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;  // outbound tag prefixes
  std::string fallbackTag;
  std::string strategy = "random";
};

struct Api {
  std::string tag;
  std::string listen;  // "/path" for a Unix socket, else "host:port"
  std::vector<std::string> services;
};

struct Log {
  std::string level = "warning";  // debug, info, warning, error, none
  std::string access;             // empty: standard output; "none": off; else a file
  std::string error;              // empty: standard output; else a file
};

struct Config {
  Log log;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::string domainStrategy;  // routing's: AsIs (default), IPIfNonMatch, IPOnDemand
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
  std::optional<Api> api;
  bool stats = false;
  // policy.system: which traffic counters exist.
  bool statsInboundUplink = false, statsInboundDownlink = false;
  bool statsOutboundUplink = false, statsOutboundDownlink = false;
  bool observatory = false;
};

// Where geoip.dat and geosite.dat are looked for: XRAY_LOCATION_ASSET, else the program's folder.
std::string AssetFolder();

// Stage L: reads the text into a configuration. The error's message is the cause chain, joined by " > ".
base::Result<Config> Load(std::string_view text, const std::string& assets);

// Stage C: what the core refuses only when it builds its server from a loaded configuration.
base::Status Check(const Config& config);

// What the live commands read from their input, and the kinds of their failures.
inline constexpr base::ErrorKind kDecodeInput{"failed to decode stdin"};
inline constexpr base::ErrorKind kBuildConf{"failed to build conf"};
inline constexpr base::ErrorKind kNoRouting{"config did not have \"routing\" field"};

// `{"outbounds": [...]}`: each outbound read, beside its own JSON text to send on.
struct LiveOutbound {
  Outbound outbound;
  std::string text;
};
base::Result<std::vector<LiveOutbound>> LoadLiveOutbounds(std::string_view text);
// The tags alone of `{"outbounds": [...]}`, which is all that removing reads.
base::Result<std::vector<std::string>> LoadLiveTags(std::string_view text);
// One outbound's JSON text, as the core receives it from the command.
base::Result<Outbound> LoadOutbound(std::string_view text);

struct Routing {
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
};
// `{"routing": {...}}`; an absent or null routing is kNoRouting, an empty one clears.
base::Result<Routing> LoadLiveRouting(std::string_view text, const std::string& assets);
// What the core refuses of rules added live: rules without condition, unknown balancers, and (unlike at start)
// repeated rule and balancer tags; a missing observatory is tolerated.
base::Status CheckLiveRouting(const Routing& routing);

}  // namespace xray
