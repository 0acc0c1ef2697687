// IP addresses, prefixes and host:port text, parsed strictly and printed in canonical form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace net {

enum class Family : uint8_t { kV4, kV6 };

// An IPv4 or IPv6 address. IPv6 may carry a zone ("fe80::1%eth0") only when parsing allowed it.
class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddress V4(std::span<const uint8_t, 4> bytes);
  static IpAddress V6(std::span<const uint8_t, 16> bytes, std::string zone = {});
  static IpAddress Loopback(Family family);
  static IpAddress Any(Family family);

  struct ParseOptions {
    bool allowZone = false;
  };
  // Strict: IPv4 is four decimal octets without leading zeros; IPv6 as RFC 4291 writes it (an embedded IPv4 tail
  // allowed). No brackets, no white space.
  static base::Result<IpAddress> Parse(std::string_view text, ParseOptions options);
  static base::Result<IpAddress> Parse(std::string_view text) { return Parse(text, {}); }

  Family family() const { return family_; }
  bool IsV4() const { return family_ == Family::kV4; }
  bool IsV6() const { return family_ == Family::kV6; }
  // The 4 or 16 bytes in network order.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), IsV4() ? 4u : 16u}; }
  const std::string& zone() const { return zone_; }

  bool IsLoopback() const;     // 127.0.0.0/8, ::1, and 127/8 in IPv4-mapped form
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLinkLocal() const;    // 169.254.0.0/16, fe80::/10
  bool IsV4Mapped() const;     // ::ffff:a.b.c.d
  // The IPv4 address inside an IPv4-mapped one; this address otherwise.
  IpAddress Unmap() const;

  // Canonical text: dotted decimal, or RFC 5952 (lower case, the longest run of zero groups shortened, mapped
  // addresses with a dotted tail), with "%zone" when there is one.
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b);

 private:
  Family family_ = Family::kV4;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address block: "10.0.0.0/8", "2001:db8::/32".
class Prefix {
 public:
  Prefix() = default;
  Prefix(const IpAddress& address, int bits);  // bits are clamped to the family's width; host bits are cleared
  // Strict: the address must carry no host bits ("10.0.0.1/8" is refused), the length is decimal without a leading
  // zero.
  static base::Result<Prefix> Parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  int bits() const { return bits_; }
  bool Contains(const IpAddress& ip) const;  // an address of the other family is never contained
  std::string ToString() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddress address_;
  int bits_ = 0;
};

// An IP address with a port: what sockets connect to.
struct Endpoint {
  IpAddress ip;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:443".
  std::string ToString() const;
  static base::Result<Endpoint> Parse(std::string_view text);
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct HostPort {
  std::string host;  // a name or an address literal, without brackets
  uint16_t port = 0;
};

// "host:port", "[v6]:port". The port is decimal, 0..65535, without sign or leading zeros; an IPv6 literal must be
// bracketed, and brackets must hold one.
base::Result<HostPort> SplitHostPort(std::string_view text);
// The inverse: brackets around any host that contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace net
