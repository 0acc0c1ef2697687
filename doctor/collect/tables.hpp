// The package's fixed tables and patterns, built once and only read afterwards.
#pragma once

#include <string_view>

#include "base/regex/regex.hpp"
#include "net/address.hpp"

namespace doctor::collect {

// The repairs that run also without a report that offers them.
bool ByRequest(std::string_view action);

// IPv4 ranges.
enum class Range { kNonPublic, kFakeIP, kPrivate, kVpnLike };
// The address is IPv4 (not mapped) and lies in one of the range's prefixes.
bool inRange(const net::IpAddress& ip, Range range);

// The patterns, compiled once.
struct Patterns {
  regex::Pattern installDir{R"(^[a-z]:\\program files( \(x86\))?\\orvanta ?vpn\\)"};
  regex::Pattern fixID{R"(^[a-z][a-z.]{2,40}-[0-9]{8}T[0-9]{6}-[0-9a-f]{4}$)"};
  regex::Pattern hive{R"(^(S-1-5-21(-[0-9]{1,10}){3,5}|S-1-5-18|\.DEFAULT)$)"};
  regex::Pattern userSID{R"(^S-1-5-21(-[0-9]{1,10}){3,5}$)"};
  regex::Pattern guid{R"(^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)"};
  regex::Pattern hostsLine{R"(строка \d+: ([^;→]+?) → )"};
  regex::Pattern serviceName{R"(^[A-Za-z0-9 _.$()+\-]{1,128}$)"};
  regex::Pattern proxyTag{R"(^proxy(-\d+)?$)"};
  regex::Pattern xrayVersion{R"(^Xray\s+([0-9][0-9A-Za-z.+-]*))"};
  regex::Pattern traceHop{R"(^\s*(\d{1,2})\s)"};
  regex::Pattern traceIPv4{R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)"};
  regex::Pattern annotation{R"(\s*⟦[^⟧]*⟧)"};
  regex::Pattern number{R"([0-9]+(?:[.,][0-9]+)?)"};
  regex::Pattern hex32{R"(0x[0-9A-Fa-f]{8})"};
};
const Patterns& patterns();

}  // namespace doctor::collect
