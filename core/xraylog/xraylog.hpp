// What the proxy core's output lines mean: routine lines, connection lines, possible causes of a failure, and a
// refused configuration. Lines are given as the core wrote them, one line without its line feed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xraylog {

// A routine line explains no failure: levels debug, info and warning, connection lines, and the adapter search.
bool Routine(std::string_view line);
// An access line, a DNS answer or cache line, or a line of level debug or info.
bool Conn(std::string_view line);
// The lines that are not routine, in their order.
std::vector<std::string> Causes(std::span<const std::string> lines);
// The core refused its configuration (and did not fail for another reason, such as a missing geo file).
bool ConfigRejected(std::span<const std::string> lines);

// Whether some cause, in lower case, contains one of the texts.
bool HasCause(std::span<const std::string> lines, std::span<const std::string_view> texts);

}  // namespace xraylog
