// UTF-8 is the text of the whole program; UTF-16 exists only at the Win32 call. These convert between the two.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid UTF-8 becomes U+FFFD, one for each maximal bad sequence.
std::u16string ToUtf16(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string FromUtf16(std::u16string_view utf16);

// The same for wchar_t, which is a UTF-16 unit on Windows (the only place these are used).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace base
