// The tray's base icon: the packed 32 x 32 picture drawn from the logo, as RGBA.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/src/shell/shell.hpp"

namespace desktop {

// The picture's pixels; none when it does not decode.
std::optional<shell::Rgba> BaseIcon(std::string_view png);

}  // namespace desktop
