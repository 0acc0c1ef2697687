// Numbers read from text without the locale and without silent overflow.
#include "base/text/number.hpp"

#include "base/text/quote.hpp"

namespace text {

base::Error detail::BadNumber(std::string_view s, bool out_of_range) {
  return base::Error((out_of_range ? "число вне диапазона: " : "не число: ") + Quote(s), base::errc::kInvalid);
}

base::Result<double> ParseDouble(std::string_view s) {
  std::string_view t = s;
  bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-') || (t[0] == '-' && t.size() > 1 && t[1] == '+')) {
    return base::Fail(detail::BadNumber(s, false));
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (end != t.data() + t.size()) return base::Fail(detail::BadNumber(s, false));
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; an exponent that makes the value tiny gives zero.
    auto e = t.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') return t[0] == '-' ? -0.0 : 0.0;
    return base::Fail(detail::BadNumber(s, true));
  }
  if (ec != std::errc()) return base::Fail(detail::BadNumber(s, false));
  return v;
}

}  // namespace text
