// The games channel's configuration from the backend: the device's AmneziaWG key, and server entries that arrive
// validated whole, so that the games channel builds tunnels from them without further checks.
//
// The records hold tunnel secrets: no printed form shows a key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clientapi/clientapi.hpp"
#include "net/address.hpp"

namespace clientapi {

// A 32-byte X25519 key as AmneziaWG uses it.
struct AWGKey {
  std::array<uint8_t, 32> bytes{};

  std::string Base64() const;  // standard, padded: 44 characters
  bool IsZero() const;
  std::string Text() const { return "ключ…"; }
  friend bool operator==(const AWGKey&, const AWGKey&) = default;
};

// An AmneziaWG header value range, ends included.
struct AWGRange {
  uint32_t Min = 0;
  uint32_t Max = 0;
  std::string Text() const;  // "5" or "5-10"
  friend bool operator==(const AWGRange&, const AWGRange&) = default;
};

struct AWGServer {
  std::string ID;
  std::string Label;
  bool Applied = false;
  net::Prefix Address;  // always a /32
  std::vector<net::IpAddress> DNS;
  int MTU = 0;
  net::Endpoint Endpoint;
  AWGKey ServerPublicKey;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  AWGRange H1, H2, H3, H4;
  AWGKey HeaderProtectionKey;
  int Jc = 0, Jmin = 0, Jmax = 0;
  int PersistentKeepalive = 0;
  std::vector<net::Prefix> AllowedIPs;

  // Whether both describe the same tunnel: every field but the label and the applied flag.
  bool SameTunnel(const AWGServer& other) const;
  std::string Text() const;
};

// The configuration the backend holds for this device; the first server's fields stand in it directly.
struct AWGConfig : AWGServer {
  AWGKey PublicKey;
  std::vector<AWGServer> Servers;
  int Skipped = 0;

  // The entries, each with an ID (the endpoint's address when it had none).
  std::vector<AWGServer> All() const;
  std::string Text() const;
};

struct AWGRevoke {
  bool Revoked = false;  // a key was revoked now
  bool Applied = false;
};

namespace detail {
// An answer of "/awg" read strictly: nothing when the backend holds no key for the device.
Result<std::optional<AWGConfig>> ParseAWG(const json::Value& answer);
// The two servers of the product's configuration and their countries.
std::string CountryOf(std::string_view address);
}  // namespace detail

}  // namespace clientapi
