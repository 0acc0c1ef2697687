// What a window was opened to: the messages it takes from processes of lower integrity, beyond Windows' defaults.
#pragma once

#include <cstdint>

namespace labtest {

// The window property under which the lab's fill-in keeps a message a window was opened to: this name, a dot and
// the message's number in decimal. Wine keeps no message filter of its own.
inline constexpr wchar_t kOpenedMessageProp[] = L"OrvantaVPN.lab.lowerIntegrity";

// Whether the window was opened to the message from processes of lower integrity. Always false natively.
bool OpenToLowerIntegrity(uintptr_t window, unsigned message);

}  // namespace labtest
