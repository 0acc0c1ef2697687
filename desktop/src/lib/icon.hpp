// The tray's base icon: the page's logo, made 32 x 32.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/src/shell/shell.hpp"

namespace desktop {

// A PNG scaled down to 32 x 32 by averaging (colours weighted by their alpha); none when it does not decode or is
// smaller than that.
std::optional<shell::Rgba> BaseIcon(std::string_view png);

}  // namespace desktop
