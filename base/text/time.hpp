// Points in time as text: RFC 3339 and the three date forms of HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace text {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-28T19:07:11Z": UTC, whole seconds.
std::string FormatRfc3339(WallTime t);
// With the fraction of the second, trailing zeros removed: "2026-12-28T19:07:11.25Z".
std::string FormatRfc3339Nano(WallTime t);
// With milliseconds and the given offset from UTC: "2026-12-28T22:07:11.250+03:00" ("Z" for no offset).
std::string FormatRfc3339Millis(WallTime t, std::chrono::minutes offset = {});

// The local zone's offset from UTC at a time, summer time included.
std::chrono::minutes LocalOffset(WallTime at);

// The basic form of ISO 8601 that file names use: "20261228T190711" (UTC, whole seconds), or with milliseconds
// "20261228T190711.250". No zone letter: callers that want one append it.
std::string FormatBasicUtc(WallTime t, bool millis = false);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length, then "Z" or an offset "+HH:MM"; T and Z in either case.
// Fields out of range (month 13, 31 April, hour 24, second 60) are errors.
base::Result<WallTime> ParseRfc3339(std::string_view s);

// IMF-fixdate, the form HTTP writes: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(WallTime t);
// IMF-fixdate, then the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). The weekday must be a day's name but is not checked against the date.
base::Result<WallTime> ParseHttpDate(std::string_view s);

}  // namespace text
