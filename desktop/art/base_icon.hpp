// The tray's base icon as packed into the program: the logo drawn at 32 x 32, as a PNG file.
#pragma once

#include <string_view>

namespace desktop {

std::string_view BaseIconPng();

}  // namespace desktop
