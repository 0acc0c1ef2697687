// The product configuration: what belongs to the operator, compiled in and fixed for the life of the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace product {

struct Web {
  std::string app;   // the web application (HTTPS, path /webapp)
  std::string site;  // the product's site
  static constexpr auto kJson = json::Record(json::Member("app", &Web::app), json::Member("site", &Web::site));
};

struct Mirrors {
  std::vector<std::string> client;  // update mirror bases of the client, ending in /client/update/
  std::vector<std::string> doctor;  // update mirror bases of the doctor, ending in /client/doctor/
  static constexpr auto kJson =
      json::Record(json::Member("client", &Mirrors::client), json::Member("doctor", &Mirrors::doctor));
};

// The product's own server: the long network test never contacts it, by name or by address.
struct OwnServer {
  std::string host;               // its host name
  std::vector<std::string> ipv4;  // three of its IPv4 addresses
  static constexpr auto kJson =
      json::Record(json::Member("host", &OwnServer::host), json::Member("ipv4", &OwnServer::ipv4));
};

struct Product {
  std::string version;  // of the three programs: "0.4.8"
  // The doctor's build number, which its service mode reports and the doctor manifest names: a doctor published as
  // an update is a release's kvelo-doctor built with a higher number than the installed one's. Absent: 1.
  int64_t doctorBuild = 1;
  std::string appId;     // reverse-domain identifier: names the desktop program's data folder and its mutex
  std::string apiBase;   // the backend API's built-in base, ending in /client/v1
  std::string pairBase;  // the pairing server's base
  Web web;
  std::vector<std::string> cabinetHosts;  // the five web hosts the backend may link to, in the backend's order
  std::vector<std::string> webHosts;      // the five hosts whose links the desktop program opens
  std::string supportHandle;              // the support chat, with its leading @
  std::string botHandle;                  // the product's chat bot, with its leading @
  Mirrors mirrors;
  std::vector<std::string> updateKeys;      // two Ed25519 public keys in standard Base64; either verifies a manifest
  std::vector<std::string> ownDomains;      // the product's own two domains
  std::vector<std::string> gameDnsServers;  // the two game DNS servers (IPv4)
  // The games servers in Germany and in Poland, in that order (IPv4): the country of a server the backend names by
  // its address alone.
  std::vector<std::string> gameServers;
  OwnServer ownServer;
  // The optional entropy of the data protection of secrets at rest. Blobs written with one value open only with it,
  // so it never changes for an installed base.
  std::string dpapiEntropy;

  static constexpr auto kJson = json::Record(
      json::Member("version", &Product::version), json::Optional("doctorBuild", &Product::doctorBuild),
      json::Member("appId", &Product::appId), json::Member("apiBase", &Product::apiBase),
      json::Member("pairBase", &Product::pairBase), json::Member("web", &Product::web),
      json::Member("cabinetHosts", &Product::cabinetHosts), json::Member("webHosts", &Product::webHosts),
      json::Member("supportHandle", &Product::supportHandle), json::Member("botHandle", &Product::botHandle),
      json::Member("mirrors", &Product::mirrors), json::Member("updateKeys", &Product::updateKeys),
      json::Member("ownDomains", &Product::ownDomains), json::Member("gameDnsServers", &Product::gameDnsServers),
      json::Member("gameServers", &Product::gameServers), json::Member("ownServer", &Product::ownServer),
      json::Member("dpapiEntropy", &Product::dpapiEntropy));
};

// The compiled-in configuration, read and checked on first use. The build checks the same file, so a program never
// starts with a bad one; should it happen anyway, the program stops here with the reason.
const Product& Get();

// Reads a configuration text (member names exactly) and checks it.
base::Result<Product> Parse(std::string_view json);
// Every rule a configuration must meet: forms of addresses, hosts and keys, and the counts the programs rely on.
base::Status Check(const Product& p);
// The fields that still hold placeholders (.example hosts, documentation addresses): a release must have none.
std::vector<std::string> Placeholders(const Product& p);

}  // namespace product
