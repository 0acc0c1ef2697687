// Durations written and read as Go writes them.
#include "base/text/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/text/quote.hpp"

namespace text {
namespace {

// Prepends to `out` the lowest `digits` decimal digits of v as a fraction, without trailing zeros (and the point
// only when a digit remains); gives v without those digits.
uint64_t prependFraction(std::string& out, uint64_t v, int digits) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros are dropped only until the first non-zero one; later
    // zeros count. With three digits, 1050 gives ".05" and returns 1.
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

base::Error bad(std::string_view s) { return base::Error("неверная длительность " + Quote(s), base::errc::kInvalid); }

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// The micro sign and the Greek letter mu look alike but are different characters, so both are
// read; FormatDuration writes the first.
constexpr Unit kUnits[] = {{"ns", 1},         {"us", 1'000},        {"\u00b5s", 1'000},    {"\u03bcs", 1'000},
                           {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negated as unsigned, because the most negative int64_t has no positive counterpart.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    int digits;
    if (u < 1'000) {
      digits = 0, out = "ns";
    } else if (u < 1'000'000) {
      digits = 3, out = "\u00b5s";
    } else {
      digits = 6, out = "ms";
    }
    u = prependFraction(out, u, digits);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    // Built from right to left: 3600 seconds puts down "0s", then "0m", then "1h". Larger units
    // appear only when something is left for them, so 45 seconds stays "45s".
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" are zero too; any other number needs a
  // unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return base::Fail(bad(orig));
  constexpr uint64_t kMax = uint64_t(1) << 63;  // the magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      auto digit = static_cast<uint64_t>(s[i] - '0');
      // Tested before multiplying. The scan still runs to the last digit, and the flag rejects the
      // text below.
      if (whole > (kMax - digit) / 10) overflow = true;
      whole = whole * 10 + digit;
    }
    bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        had_frac = true;
        // Neither frac nor scale changes for a skipped digit, so their ratio stays right.
        if (frac > (kMax - 9) / 10) continue;  // digits past this precision do not count
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // One side of the point is enough: ".5s" and "1.s" pass, "." and "h" do not.
    if (!had_whole && !had_frac) return base::Fail(bad(orig));
    s.remove_prefix(i);
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && (s[unit_end] < '0' || s[unit_end] > '9')) ++unit_end;
    // The unit runs up to the next digit or point, so "1h30m" splits into "1h" and "30m"; an empty
    // or unknown name finds no unit.
    std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (!unit || overflow) return base::Fail(bad(orig));
    if (whole > kMax / unit->ns) return base::Fail(bad(orig));
    uint64_t v = whole * unit->ns;
    // For "1.5h", 5 * (3.6e12 / 10) adds 1.8e12 ns to the whole hour. Parts below a nanosecond are
    // cut off.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
    // The first test keeps kMax - v in the second from wrapping around.
    if (v > kMax || total > kMax - v) return base::Fail(bad(orig));
    total += v;
  }
  // A negative total may reach 2^63, a positive one only 2^63 - 1.
  if (!negative && total > kMax - 1) return base::Fail(bad(orig));
  int64_t n = negative ? static_cast<int64_t>(uint64_t(0) - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(n);
}

}  // namespace text
