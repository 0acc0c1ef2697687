// The captive-portal check: one plain-HTTP request to the operating system's connectivity test, dialed past the
// tunnel. A Wi-Fi that wants its login page first answers with a redirect or a page of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/socket.hpp"

namespace portal {

namespace verdict {
inline constexpr std::string_view kOpen = "open";        // the test's own answer came back
inline constexpr std::string_view kLogin = "login";      // something else answered in its place
inline constexpr std::string_view kUnknown = "unknown";  // no telling answer, or none at all
}  // namespace verdict

struct Result {
  std::string Verdict;
  int Status = 0;  // the answer's HTTP status; 0 when there was none

  // "login (Found)"; the verdict alone without a status.
  std::string String() const;
  bool operator==(const Result&) const = default;
};

// GETs `url` (the system's connectivity test when empty) through `dial` (a plain dialer when empty), within `timeout`
// (4 s when 0 or less). Never fails: every failure is {"unknown", 0}.
Result Check(const base::Context& ctx, const net::DialFunc& dial, std::string_view url, base::Duration timeout);

// The verdict of an answer.
std::string_view classify(int status, std::string_view body);

}  // namespace portal
