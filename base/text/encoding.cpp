// Hex and Base64 (RFC 4648), strict on reading.
#include "base/text/encoding.hpp"

#include <fmt/format.h>

namespace text {
namespace {

// Turns bytes into hex or Base64 text and back. Writing cannot be refused, while reading returns
// an error at the first thing that breaks the format, never a partial result. Both Base64
// directions take the alphabet and padding as options, and these must match between writer and
// reader: the tables differ only in their last two characters, so a mismatch may show up only in
// some texts.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  bool url = alphabet == Base64Alphabet::kUrl;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  // Includes '=', so padding anywhere but at the stripped end is an error.
  return -1;
}

base::Error bad(const std::string& what) { return base::Error("base64: " + what, base::errc::kInvalid); }

}  // namespace

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes);
  return out;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
}

base::Result<std::vector<uint8_t>> ParseHex(std::string_view s) {
  if (s.size() % 2 != 0) return base::Fail("hex: нечётная длина", base::errc::kInvalid);
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(fmt::format("hex: не цифра на позиции {}", 2 * i), base::errc::kInvalid);
    // "4f" gives 4 << 4 | 15, which is 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64(std::span<const uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::kUrl ? kUrl : kStd;
  std::string out;
  // Room for whole groups of four, so 4 bytes reserve 8 characters; unpadded text may use less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(table[(v >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two bytes give three, with the missing low bits zero.
    // The byte 0x4D becomes "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    if (rest == 2) out.push_back(table[(v >> 6) & 63]);
    if (padding == Base64Padding::kPadded) out.append(3 - rest, '=');
  }
  return out;
}

base::Result<std::vector<uint8_t>> ParseBase64(std::string_view s, Base64Alphabet alphabet, Base64Padding padding) {
  if (padding == Base64Padding::kPadded) {
    if (s.size() % 4 != 0) return base::Fail(bad("длина не кратна 4"));
    if (s.ends_with("==")) {
      s.remove_suffix(2);
    } else if (s.ends_with("=")) {
      s.remove_suffix(1);
    }
  }
  // A single character left over holds 6 bits, too few for a byte. Only unpadded text can get here
  // with such a length.
  if (s.size() % 4 == 1) return base::Fail(bad("неверная длина"));
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = base64Value(s[i], alphabet);
    if (v < 0) return base::Fail(bad(fmt::format("недопустимый знак на позиции {}", i)));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, so acc holds only the 0, 2 or 4 bits still waiting and cannot
      // overflow on long input.
      acc &= (1u << bits) - 1;
    }
  }
  // "TR==" would give the same byte as "TQ==", but leaves the bits 0001 here and is refused.
  if (acc != 0) return base::Fail(bad("лишние биты в последнем знаке"));
  return out;
}

}  // namespace text
