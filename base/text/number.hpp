// Numbers read from text without the locale and without silent overflow.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace text {

namespace detail {
base::Error BadNumber(std::string_view s, bool out_of_range);
}  // namespace detail

// A whole decimal number (or in another base), with an optional sign ("+" too) and nothing else: no spaces, no
// fraction. A value that T cannot hold is an error, never a wrapped or clamped one.
template <std::integral T>
base::Result<T> ParseInt(std::string_view s, int base = 10) {
  std::string_view digits = s;
  bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || ((plus || std::is_unsigned_v<T>)&&digits[0] == '-')) {
    return base::Fail(detail::BadNumber(s, false));
  }
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return base::Fail(detail::BadNumber(s, true));
  if (ec != std::errc() || end != digits.data() + digits.size()) return base::Fail(detail::BadNumber(s, false));
  return v;
}

template <std::unsigned_integral T = uint64_t>
base::Result<T> ParseUint(std::string_view s, int base = 10) {
  return ParseInt<T>(s, base);
}

// A decimal floating-point number ("1.5", "-2e-3", "+7"), or inf and nan. A finite text beyond double's range is an
// error; one too small to tell from zero is zero.
base::Result<double> ParseDouble(std::string_view s);

}  // namespace text
