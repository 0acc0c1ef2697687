// The system's Unix-domain socket calls behind one small interface; unix.cpp builds streams and listeners on it.
//
// Internal to this package. Errors are Windows codes on both targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace net::unixsys {

// A descriptor natively, a SOCKET on Windows; kInvalid is neither.
using Handle = intptr_t;
inline constexpr Handle kInvalid = -1;

// The longest path a socket address holds.
inline constexpr size_t kMaxPath = 107;

base::Result<Handle> Open();
void Close(Handle h);
// Wakes the reads and writes blocked on the socket.
void Shutdown(Handle h);
void ShutdownWrite(Handle h);
// Whether only closing a listening socket wakes a blocked accept (Windows), rather than shutting it down.
bool AcceptWakesOnlyOnClose();

// The call's result, or -1 with the code in LastError().
long Recv(Handle h, std::span<char> buffer);
long Send(Handle h, std::string_view data);
bool Connect(Handle h, const std::string& path);
bool Bind(Handle h, const std::string& path);
bool Listen(Handle h, int backlog);
Handle Accept(Handle h);
uint32_t LastError();

// Removes the socket file.
void Unlink(const std::string& path);

}  // namespace net::unixsys
