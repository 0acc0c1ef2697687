// The input of one diagnosis run: what to check and the callbacks through which the run reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace doctor::collect {

// One server endpoint of the product. A service-mode job writes it under its field names.
struct Endpoint {
  std::string Name;  // display name of the server or profile
  std::string Host;  // host name or literal address
  int64_t Port = 0;
  std::string SNI;  // TLS server name
  bool CDN = false;

  static constexpr auto kJson =
      json::Record(json::Optional("Name", &Endpoint::Name), json::Member("Host", &Endpoint::Host),
                   json::Member("Port", &Endpoint::Port), json::Optional("SNI", &Endpoint::SNI),
                   json::Optional("CDN", &Endpoint::CDN));
};

// One subscription profile for the server checks; Config is the proxy core's JSON as it stands.
struct ProfileConfig {
  std::string ID;
  std::string Name;
  bool CDN = false;
  std::string Source;
  json::Raw Config;
  std::string Country;

  static constexpr auto kJson = json::Record(
      json::Optional("ID", &ProfileConfig::ID), json::Optional("Name", &ProfileConfig::Name),
      json::Optional("CDN", &ProfileConfig::CDN), json::Optional("Source", &ProfileConfig::Source),
      json::Optional("Config", &ProfileConfig::Config), json::Optional("Country", &ProfileConfig::Country));
};

// Progress of one run: the step's title, how many steps are done and how many there are.
using ProgressFn = std::function<void(const std::string& title, int done, int total)>;

// Passed by value: a run works on its own copy, so what it changes (the endpoint list) never reaches the caller.
struct Options {
  bool Deep = false;  // adds the MTU probe
  std::vector<Endpoint> Endpoints;
  std::vector<std::string> OwnDomains;
  std::string TunnelSocks;  // host:port of the running client's SOCKS inbound
  ProgressFn Progress;
  std::vector<ProfileConfig> Profiles;
  std::string XrayPath;
  std::string XrayAssets;
  bool OwnClient = false;  // asked for by the product's own client
  bool GamesOnly = false;
  bool Long = false;  // the long network test instead of a normal run
  std::function<bool()> OwnVPNOn;
  std::function<void(const std::string&)> Current;  // a line about the current activity
};

// The endpoints whose host is a literal IPv6 address (not an IPv4-mapped one) left out; the input stays as it is.
std::vector<Endpoint> dropIPv6Endpoints(const std::vector<Endpoint>& endpoints);

}  // namespace doctor::collect
