// Points in time as text: RFC 3339 and the three date forms of HTTP.
#include "base/text/time.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/text/quote.hpp"

namespace text {
namespace {

using namespace std::chrono;

// Converts between clock time and text by way of Civil, a plain set of calendar fields. Formatting
// splits the time with toCivil and prints the fields. Parsing runs a Scanner over the text to fill
// a Civil, and fromCivil then checks the ranges and builds the time. The Scanner checks only the
// shape of the text, so its fields must not be used as a time without fromCivil. Month names are
// stored from index 0 while Civil counts months from 1, hence the steps of one between them.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because FormatHttpDate indexes this table with weekday::c_encoding(), which
// gives 0 for Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Calendar fields with no zone of their own: the caller knows which offset they are in. The zero
// month and day are not a valid date, so a Civil left unfilled is refused by fromCivil.
struct Civil {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  nanoseconds frac{0};
};

Civil toCivil(WallTime t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so the time of day is not negative before 1970 either. One
  // nanosecond before the epoch becomes 23:59:59.999999999 on 31 December 1969, where truncation
  // would have picked 1 January.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss hms(ns - day);
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count()),
          hms.subseconds()};
}

std::optional<WallTime> fromCivil(const Civil& c) {
  year_month_day ymd{year(c.year), month(c.month), day(c.day)};
  // ok() knows month lengths and leap years, so 31 April and 29 February 2023 stop here.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  // The sum is kept in whole seconds, which can hold any four-digit year. Converting to the
  // clock's finer unit before the range test below could overflow for a year such as 2300.
  sys_seconds t = sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second);
  // The system clock counts nanoseconds in 64 bits: about the years 1678 to 2262. A day of margin leaves room for
  // an offset from UTC.
  static const sys_seconds kFirst = time_point_cast<seconds>(WallTime::min()) + days(1);
  static const sys_seconds kLast = time_point_cast<seconds>(WallTime::max()) - days(1);
  if (t < kFirst || t > kLast) return std::nullopt;
  return time_point_cast<system_clock::duration>(t) + duration_cast<system_clock::duration>(c.frac);
}

std::string datePart(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// A reader over a date text: each step consumes its part or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads exactly n digits. On failure neither out nor the position changes, which holds for the
  // other single steps too, so a caller may try something else at the same place.
  bool Digits(size_t n, unsigned& out) {
    if (s_.size() < n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + unsigned(s_[i] - '0');
    }
    out = v;
    s_.remove_prefix(n);
    return true;
  }
  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  bool OneOf(std::string_view chars) {
    if (s_.empty() || chars.find(s_[0]) == std::string_view::npos) return false;
    s_.remove_prefix(1);
    return true;
  }
  // On a match, index receives the zero-based place in the table; pass nothing when only the
  // presence of a name matters.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, unsigned* index = nullptr) {
    // Longest first does not matter: no name is a prefix of another name in the same table.
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        if (index) *index = unsigned(i);
        return true;
      }
    }
    return false;
  }
  // Digits after a decimal point, of any length; nanoseconds beyond the ninth digit are dropped.
  bool Fraction(nanoseconds& out) {
    size_t n = 0;
    int64_t v = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      if (n < 9) v = v * 10 + (s_[n] - '0');
      ++n;
    }
    // A point must be followed by at least one digit, so "37.Z" is refused.
    if (n == 0) return false;
    // Scales short fractions up to nanoseconds: ".25" leaves v at 25 after two digits, and seven
    // more zeros make 250000000.
    for (size_t k = n; k < 9; ++k) v *= 10;
    out = nanoseconds(v);
    s_.remove_prefix(n);
    return true;
  }
  // Has to end each parse, otherwise text after a valid date would be ignored.
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

base::Error bad(std::string_view what, std::string_view s) {
  return base::Error(fmt::format("неверная дата {}: {}", what, Quote(s)), base::errc::kInvalid);
}

// Checks digits and colons only; hour 24 or second 60 passes here and is refused by fromCivil.
bool clock(Scanner& in, Civil& c) {
  return in.Digits(2, c.hour) && in.Literal(":") && in.Digits(2, c.minute) && in.Literal(":") && in.Digits(2, c.second);
}

// The && chain runs from left to right and stops at the first part that does not fit, so the order
// of the calls is the layout of the text.
std::optional<WallTime> imfFixdate(std::string_view s) {
  Scanner in(s);
  Civil c;
  unsigned month = 0, y = 0;
  if (!(in.Name(kDays) && in.Literal(", ") && in.Digits(2, c.day) && in.Literal(" ") && in.Name(kMonths, &month) &&
        in.Literal(" ") && in.Digits(4, y) && in.Literal(" ") && clock(in, c) && in.Literal(" GMT") && in.Done())) {
    return std::nullopt;
  }
  c.year = int(y), c.month = month + 1;
  return fromCivil(c);
}

std::optional<WallTime> rfc850(std::string_view s) {
  Scanner in(s);
  Civil c;
  unsigned month = 0, y = 0;
  if (!(in.Name(kLongDays) && in.Literal(", ") && in.Digits(2, c.day) && in.Literal("-") && in.Name(kMonths, &month) &&
        in.Literal("-") && in.Digits(2, y) && in.Literal(" ") && clock(in, c) && in.Literal(" GMT") && in.Done())) {
    return std::nullopt;
  }
  // Two-digit years: 69 to 99 are the twentieth century, the rest the twenty-first.
  c.year = int(y) + (y >= 69 ? 1900 : 2000), c.month = month + 1;
  return fromCivil(c);
}

std::optional<WallTime> asctime(std::string_view s) {
  Scanner in(s);
  Civil c;
  unsigned month = 0, y = 0;
  if (!(in.Name(kDays) && in.Literal(" ") && in.Name(kMonths, &month) && in.Literal(" "))) return std::nullopt;
  // The day is padded with a space: "Nov  6", "Nov 16".
  if (in.Literal(" ")) {
    // The second space has taken the place of the tens digit, so exactly one digit is left.
    if (!in.Digits(1, c.day)) return std::nullopt;
  } else if (!in.Digits(2, c.day)) {
    return std::nullopt;
  }
  if (!(in.Literal(" ") && clock(in, c) && in.Literal(" ") && in.Digits(4, y) && in.Done())) return std::nullopt;
  c.year = int(y), c.month = month + 1;
  return fromCivil(c);
}

}  // namespace

std::string FormatBasicUtc(WallTime t, bool millis) {
  Civil c = toCivil(t);
  auto text = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // The cast cuts and does not round: 999.9 ms prints as .999, so the seconds before it never need
  // a carry.
  if (millis) text += fmt::format(".{:03}", duration_cast<milliseconds>(c.frac).count());
  return text;
}

std::string FormatRfc3339(WallTime t) { return datePart(toCivil(t)) + "Z"; }

std::string FormatRfc3339Nano(WallTime t) {
  Civil c = toCivil(t);
  std::string out = datePart(c);
  if (c.frac.count() > 0) {
    // Nine digits keep the leading zeros that give the fraction its size. For 250 ms the text
    // "250000000" is trimmed to "25"; the fraction is not zero here, so some digit remains.
    std::string frac = fmt::format("{:09}", c.frac.count());
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::chrono::minutes LocalOffset(WallTime at) {
  // Both broken-down forms read back through the same zone rules, so their difference is the offset.
  static std::mutex mu;  // localtime and gmtime share one buffer
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{}, utc{};
  {
    std::lock_guard lock(mu);
    // The results are copied while the lock is held, because the next call may overwrite the
    // buffer they point to.
    local = *std::localtime(&t);
    utc = *std::gmtime(&t);
  }
  // With the flag cleared in both, mktime reads both as standard time, so the summer hour stays in
  // the difference. In a zone one hour ahead, 12:00 UTC in summer is 14:00 local, which gives 120
  // minutes.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return std::chrono::minutes(static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc))) / 60);
}

std::string FormatRfc3339Millis(WallTime t, std::chrono::minutes offset) {
  // Shifting the time first makes the UTC fields read as local ones.
  Civil c = toCivil(t + offset);
  std::string out = datePart(c) + fmt::format(".{:03}", duration_cast<milliseconds>(c.frac).count());
  if (offset.count() == 0) return out + "Z";
  // The sign is written apart from the digits, as division would leave it on both parts: -90
  // becomes 1 and 30, printed as "-01:30".
  auto m = offset.count() < 0 ? -offset.count() : offset.count();
  return out + fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', m / 60, m % 60);
}

base::Result<WallTime> ParseRfc3339(std::string_view s) {
  Scanner in(s);
  Civil c;
  unsigned y = 0;
  if (!(in.Digits(4, y) && in.Literal("-") && in.Digits(2, c.month) && in.Literal("-") && in.Digits(2, c.day) &&
        in.OneOf("Tt") && clock(in, c))) {
    return base::Fail(bad("RFC 3339", s));
  }
  c.year = int(y);
  if (in.Literal(".") && !in.Fraction(c.frac)) return base::Fail(bad("RFC 3339", s));
  minutes offset{0};
  if (!in.OneOf("Zz")) {
    bool negative = in.Literal("-");
    // The zone is required: with no Z and no sign the text does not name one moment.
    if (!negative && !in.Literal("+")) return base::Fail(bad("RFC 3339", s));
    unsigned oh = 0, om = 0;
    if (!(in.Digits(2, oh) && in.Literal(":") && in.Digits(2, om)) || oh > 23 || om > 59) {
      return base::Fail(bad("RFC 3339", s));
    }
    offset = minutes(oh * 60 + om) * (negative ? -1 : 1);
  }
  if (!in.Done()) return base::Fail(bad("RFC 3339", s));
  auto t = fromCivil(c);
  if (!t) return base::Fail(bad("RFC 3339", s));
  // The fields were local, so the offset is taken away: 11:49:37 at +03:00 is 08:49:37 UTC. An
  // offset is below 24 hours, so the day of margin in fromCivil keeps this from overflowing.
  return *t - offset;
}

std::string FormatHttpDate(WallTime t) {
  Civil c = toCivil(t);
  // The weekday comes from the same UTC day as the other fields.
  weekday wd{floor<days>(t)};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()], c.day, kMonths[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

base::Result<WallTime> ParseHttpDate(std::string_view s) {
  // Each attempt starts again from the beginning of s. What follows the weekday name differs in
  // the three forms, so a text can match only one of them.
  if (auto t = imfFixdate(s)) return *t;
  if (auto t = rfc850(s)) return *t;
  if (auto t = asctime(s)) return *t;
  return base::Fail(bad("HTTP", s));
}

}  // namespace text
