// The standard reason phrases of HTTP status codes (RFC 9110 and the registered extensions).
#pragma once

#include <string_view>

namespace http {

// "Found" for 302; empty for a code without a registered phrase.
std::string_view StatusText(int code);

}  // namespace http
