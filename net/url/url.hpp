// URLs: strict parsing (RFC 3986) into their parts, for clients and for masking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace url {

// The parts of an absolute URL as written; nothing is decoded but the scheme, which is lower-cased.
struct Url {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string host;                 // as written; an IPv6 literal keeps its brackets
  std::optional<std::string> port;  // the digits after the colon; empty text when the colon has none
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The host without the brackets of an IPv6 literal.
  std::string HostName() const;
  // The port as a number; nothing when absent or empty.
  std::optional<uint16_t> PortNumber() const;
};

// An absolute URL with a scheme; anything else (a bad percent escape, a port that is not a number, a character
// outside the grammar) is an error.
base::Result<Url> Parse(std::string_view text);

}  // namespace url
