// Network failures as the short Russian reasons that users see, and the few questions about errors and hosts that
// the checks and clients ask. Every function looks through the whole chain of wrapped causes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace netx {

// A failure on this computer before anything reached the network (a socket that could not be bound to the physical
// adapter, no adapter at all): the checks report it as their own, not the server's.
inline constexpr base::ErrorKind kLocalFault{"local fault"};

// The user's reason for a failure: "таймаут", "соединение отклонено", "имя не найдено (DNS)" and so on.
std::string Reason(const base::Error& error);
inline std::string Reason(const base::Status& status) { return status ? std::string() : Reason(status.error()); }

// The context's deadline, or a network operation that reported a time-out.
bool IsTimeout(const base::Error& error);
// A certificate that failed verification, for whatever reason.
bool IsCertError(const base::Error& error);
// Why a certificate failed, without the word for certificate ("выдан на другое имя").
std::string CertReason(const base::Error& error);

// "localhost" in any case, or a loopback IP literal (127.0.0.0/8, ::1, IPv4-mapped 127.x); never a bracketed form,
// a trailing dot or a sub-domain.
bool IsLoopbackHost(std::string_view host);

// Whether some link of the chain carries one of these system codes (Windows codes on both targets).
bool IsErrno(const base::Error& error, std::initializer_list<uint32_t> codes);

}  // namespace netx
