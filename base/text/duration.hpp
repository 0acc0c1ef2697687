// Durations written and read as Go writes them: 2.5s, 1h0m0s, 150ms, 0s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace text {

// Hours, minutes and seconds for a second or more (1h0m0s, 1m30s, 2.5s); below a second the largest unit that
// leaves an integer part (150ms, 1.5µs, 12ns); 0s for zero. Users see these texts, so the rules are fixed.
std::string FormatDuration(std::chrono::nanoseconds d);

// A sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), with an
// optional sign: "1h30m", "-1.5s", "300ms". "0" alone is zero. Beyond the range of nanoseconds is an error.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace text
