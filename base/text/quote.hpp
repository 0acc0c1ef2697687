// Quoting text for messages and logs, as Go's %q does.
#pragma once

#include <string>
#include <string_view>

namespace text {

// s in double quotes, with \" and \\, the short escapes \a \b \f \n \r \t \v, \xNN for other controls and for
// bytes that are not UTF-8, and \uNNNN or \UNNNNNNNN for characters that are not printable. Printable characters
// of every script (Cyrillic included) stay as they are.
std::string Quote(std::string_view s);

}  // namespace text
