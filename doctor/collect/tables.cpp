// The address ranges and the repair sets of the package's tables.
#include "doctor/collect/tables.hpp"

#include <array>
#include <cstdint>

namespace doctor::collect {
namespace {

// Decides from fixed data whether an address lies in a group of IPv4 ranges and whether a repair
// is on a short list. For an address, inRange packs its four bytes, picks the group's list and
// lets inAny compare the prefixes. The patterns are built on the first call and never freed, so
// references to them stay valid.
struct Prefix {
  uint32_t net;
  int len;
};

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// Each net must have zeros past its prefix length, because inAny masks only the address.
constexpr Prefix kNonPublic[] = {{v4(0, 0, 0, 0), 8},     {v4(127, 0, 0, 0), 8},    {v4(10, 0, 0, 0), 8},
                                 {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(100, 64, 0, 0), 10},
                                 {v4(169, 254, 0, 0), 16}};
constexpr Prefix kFakeIP[] = {{v4(198, 18, 0, 0), 15}};
constexpr Prefix kPrivate[] = {{v4(10, 0, 0, 0), 8},    {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16},
                               {v4(100, 64, 0, 0), 10}, {v4(198, 18, 0, 0), 15}, {v4(169, 254, 0, 0), 16}};
constexpr Prefix kVpnLike[] = {{v4(10, 0, 0, 0), 8},    {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16},
                               {v4(100, 64, 0, 0), 10}, {v4(198, 18, 0, 0), 15}, {v4(25, 0, 0, 0), 8},
                               {v4(26, 0, 0, 0), 8}};

template <size_t N>
bool inAny(uint32_t a, const Prefix (&list)[N]) {
  for (const Prefix& p : list) {
    uint32_t mask = p.len == 0 ? 0 : ~uint32_t{0} << (32 - p.len);
    if ((a & mask) == p.net) return true;
  }
  return false;
}

}  // namespace

bool ByRequest(std::string_view action) {
  return action == "winsock.reset" || action == "tcpip.reset" || action == "time.sync";
}

bool inRange(const net::IpAddress& ip, Range range) {
  if (!ip.IsV4()) return false;
  auto b = ip.bytes();
  uint32_t a = v4(b[0], b[1], b[2], b[3]);
  switch (range) {
    case Range::kNonPublic: return inAny(a, kNonPublic);
    case Range::kFakeIP: return inAny(a, kFakeIP);
    case Range::kPrivate: return inAny(a, kPrivate);
    case Range::kVpnLike: return inAny(a, kVpnLike);
  }
  return false;
}

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace doctor::collect
