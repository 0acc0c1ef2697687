// Strict parsing and canonical printing of addresses.
#include "net/address.hpp"

#include <algorithm>
#include <charconv>

namespace net {
namespace {

using base::errc::kInvalid;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the value.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without sign or leading zero, at most `max`.
std::optional<uint32_t> parseDecimal(std::string_view text, uint32_t max) {
  // An empty string is refused here because the loop below would otherwise yield 0 for it. Ten
  // digits are enough for the largest uint32_t and keep the 64-bit sum from overflowing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The comparison is done in 64 bits, before the cast, so 9999999999 is rejected rather than
  // wrapped into range.
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Writes octets to `out` as it goes, so after a failure `out` may hold part of the address and
// must be discarded.
bool parseV4(std::string_view text, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // The last octet takes all the remaining text, so "1.2.3.4.5" fails because "4.5" is not a
    // decimal number.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    auto octet = parseDecimal(text.substr(0, dot), 255);
    if (!octet) return false;
    out[i] = static_cast<uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// RFC 4291 section 2.2: groups of 1-4 hex digits, at most one "::", an optional dotted IPv4 tail.
bool parseV6(std::string_view text, uint8_t* out) {
  // Parsing goes into a local buffer, and `out` is written only on success. Groups are packed from
  // the front first; those after "::" move to the end once their count is known.
  std::array<uint8_t, 16> bytes{};
  int filled = 0;  // bytes written
  int gap = -1;    // where "::" stands, in bytes
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
    if (text.empty()) {
      std::copy(bytes.begin(), bytes.end(), out);
      return true;
    }
  } else if (text.starts_with(":")) {
    return false;
  }
  while (true) {
    // Eight groups are already stored and text remains, so another group would run past the
    // buffer.
    if (filled == 16) return false;
    // An IPv4 tail: the rest holds a dot and no more colons.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos && text.find('.') != std::string_view::npos) {
      // The tail needs four free bytes, so at most six groups (12 bytes) may come before it.
      if (filled > 12) return false;
      if (!parseV4(text, bytes.data() + filled)) return false;
      filled += 4;
      break;
    }
    std::string_view group = text.substr(0, colon);
    // An empty group here means a stray colon, as in "1:::2", where ":2" is left after the "::" is
    // consumed.
    if (group.empty() || group.size() > 4) return false;
    uint32_t value = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<uint32_t>(h);
    }
    bytes[filled++] = static_cast<uint8_t>(value >> 8);
    bytes[filled++] = static_cast<uint8_t>(value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // The colon ending the previous group is already removed, so a colon here completes a "::".
    // The gap is recorded as the number of bytes before it.
    if (text.starts_with(":")) {
      if (gap >= 0) return false;
      gap = filled;
      text.remove_prefix(1);
      // The text may end in "::", as in "fe80::"; there is no tail to move then.
      if (text.empty()) break;
    } else if (text.empty()) {
      return false;  // a trailing single colon
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    // For "1::2", filled is 4 and gap is 2, so the two tail bytes go to positions 14 and 15 and
    // bytes 2 to 13 stay zero.
    int tail = filled - gap;
    std::array<uint8_t, 16> moved{};
    std::copy(bytes.begin(), bytes.begin() + gap, moved.begin());
    std::copy(bytes.begin() + gap, bytes.begin() + filled, moved.end() - tail);
    bytes = moved;
  }
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

std::string v4Text(const uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

base::Error invalid(std::string_view what, std::string_view text) {
  return base::Error(std::string(what) + " «" + std::string(text) + "»", kInvalid);
}

}  // namespace

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  // The elements not listed become zero, which matters because ordering compares the whole array.
  // The family is not set here, so a default-constructed address must be V4.
  ip.bytes_ = {a, b, c, d};
  return ip;
}

IpAddress IpAddress::V4(std::span<const uint8_t, 4> bytes) { return V4(bytes[0], bytes[1], bytes[2], bytes[3]); }

IpAddress IpAddress::V6(std::span<const uint8_t, 16> bytes, std::string zone) {
  IpAddress ip;
  ip.family_ = Family::kV6;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.zone_ = std::move(zone);
  return ip;
}

IpAddress IpAddress::Loopback(Family family) {
  if (family == Family::kV4) return V4(127, 0, 0, 1);
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return V6(b);
}

IpAddress IpAddress::Any(Family family) {
  if (family == Family::kV4) return IpAddress();
  return V6(std::array<uint8_t, 16>{});
}

base::Result<IpAddress> IpAddress::Parse(std::string_view text, ParseOptions options) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, ip.bytes_.data())) return base::Fail(invalid("неверный адрес IPv4", text));
    return ip;
  }
  std::string_view body = text;
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    if (!options.allowZone) return base::Fail(invalid("зона в адресе IPv6 не допускается", text));
    if (zone.empty()) return base::Fail(invalid("пустая зона в адресе", text));
    ip.zone_ = std::string(zone);
    body = text.substr(0, percent);
  }
  ip.family_ = Family::kV6;
  if (!parseV6(body, ip.bytes_.data())) return base::Fail(invalid("неверный адрес IPv6", text));
  return ip;
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes_[0] == 127;
  if (IsV4Mapped()) return bytes_[12] == 127;
  return *this == Loopback(Family::kV6);
}

bool IpAddress::IsUnspecified() const {
  auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IpAddress::IsLinkLocal() const {
  if (IsV4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: febf:: matches,
  // fec0:: does not.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsV4Mapped() const {
  if (!IsV6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// Addresses that are not mapped come back unchanged, so this can be called without checking first.
IpAddress IpAddress::Unmap() const {
  if (!IsV4Mapped()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddress::ToString() const {
  if (IsV4()) return v4Text(bytes_.data());
  if (IsV4Mapped()) return "::ffff:" + v4Text(bytes_.data() + 12);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // RFC 5952 4.2: shorten the longest run of two or more zero groups, the first of equal runs.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Since bestLen starts at 1, a lone zero group never wins, and the strict comparison keeps the
    // first of equal runs. 1:0:0:2:0:0:0:3 ends with start 4, length 3, and prints as
    // "1:0:0:2::3".
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    out.append(hex, end);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// Orders by family, then bytes, then zone, so addresses that differ only in zone are distinct.
std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

// Stores the network address: an out-of-range length is clamped to the family's width, bits past
// it are cleared, and the zone is not carried over.
Prefix::Prefix(const IpAddress& address, int bits) {
  int width = address.IsV4() ? 32 : 128;
  bits_ = std::clamp(bits, 0, width);
  std::array<uint8_t, 16> b{};
  auto src = address.bytes();
  for (int i = 0; i < width / 8; ++i) {
    // Counts how many leading bits of this byte belong to the prefix. For a length of 20 the bytes
    // keep 8, 8, 4 and 0 bits, so the third is masked with 0xf0.
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[i] = keep == 0 ? 0 : static_cast<uint8_t>(src[i] & (0xff << (8 - keep)));
  }
  address_ = address.IsV4() ? IpAddress::V4(std::span<const uint8_t, 4>(b.data(), 4)) : IpAddress::V6(b);
}

base::Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return base::Fail(invalid("в префиксе нет длины", text));
  auto ip = IpAddress::Parse(text.substr(0, slash));
  if (!ip) return base::Wrap("префикс", ip.error());
  auto bits = parseDecimal(text.substr(slash + 1), ip->IsV4() ? 32 : 128);
  if (!bits) return base::Fail(invalid("неверная длина префикса", text));
  Prefix prefix(*ip, static_cast<int>(*bits));
  if (prefix.address_ != *ip) return base::Fail(invalid("в префиксе заданы биты узла", text));
  return prefix;
}

bool Prefix::Contains(const IpAddress& ip) const {
  if (ip.family() != address_.family()) return false;
  return Prefix(ip, bits_).address_ == address_;
}

std::string Prefix::ToString() const { return address_.ToString() + "/" + std::to_string(bits_); }

std::string Endpoint::ToString() const { return JoinHostPort(ip.ToString(), port); }

base::Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  // The host arrives without brackets and must be a literal address; a host name passes
  // SplitHostPort but fails here.
  auto ip = IpAddress::Parse(hp->host, {.allowZone = true});
  if (!ip) return base::Fail(ip.error());
  return Endpoint{*ip, hp->port};
}

base::Result<HostPort> SplitHostPort(std::string_view text) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(invalid("в адресе нет порта", text));
  std::string_view host = text.substr(0, colon);
  auto port = parseDecimal(text.substr(colon + 1), 65535);
  if (!port) return base::Fail(invalid("неверный порт в адресе", text));
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail(invalid("незакрытая скобка в адресе", text));
    // The host has at least two characters here, because a lone "[" does not end with "]".
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return base::Fail(invalid("в скобках не адрес IPv6", text));
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return base::Fail(invalid("адрес IPv6 без скобок", text));
  }
  if (host.empty()) return base::Fail(invalid("в адресе нет узла", text));
  return HostPort{std::string(host), static_cast<uint16_t>(*port)};
}

// The host must come without brackets, as SplitHostPort returns it; a colon in it is what causes
// them to be added.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace net
