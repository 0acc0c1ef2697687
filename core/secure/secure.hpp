// Protected blobs: secrets at rest in the data directory, readable only by the account and machine that wrote them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace secure {

inline constexpr base::ErrorKind kBadFormat{"secure: bad format"};
inline constexpr base::ErrorKind kForeignOS{"secure: foreign os"};

// "dpapi1:" followed by the system's protection of a version byte 1 and the secret.
base::Result<std::string> Protect(std::string_view secret);
// The secret of a blob that Protect made here under the same account.
base::Result<std::string> Unprotect(std::string_view blob);

}  // namespace secure
