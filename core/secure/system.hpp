// The system's data protection under the calling account: Windows data protection, or the native stand-in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace secure::system {

// Protects the bytes with the given optional entropy; the result is opaque.
base::Result<std::string> Seal(std::string_view plain, std::string_view entropy);
base::Result<std::string> Open(std::string_view sealed, std::string_view entropy);
// The failure of a blob from another machine or account, or a damaged one (invalid data 13, bad key state).
bool IsForeignBlob(const base::Error& e);

}  // namespace secure::system
