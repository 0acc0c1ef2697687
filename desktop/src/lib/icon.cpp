// The tray's base icon, decoded from the packed picture.
#include "desktop/src/lib/icon.hpp"

#include "desktop/src/procs/png.hpp"

namespace desktop {

std::optional<shell::Rgba> BaseIcon(std::string_view png) {
  auto picture = procs::DecodePng(png);
  if (!picture || picture->width <= 0 || picture->height <= 0) return std::nullopt;
  return shell::Rgba{static_cast<uint32_t>(picture->width), static_cast<uint32_t>(picture->height),
                     std::move(picture->rgba)};
}

}  // namespace desktop
