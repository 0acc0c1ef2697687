// Scaling the logo down for the tray.
#include "desktop/src/lib/icon.hpp"

#include "desktop/src/procs/png.hpp"

namespace desktop {

std::optional<shell::Rgba> BaseIcon(std::string_view png) {
  constexpr uint32_t kSide = 32;
  auto picture = procs::DecodePng(png);
  if (!picture || picture->width < static_cast<int>(kSide) || picture->height < static_cast<int>(kSide)) {
    return std::nullopt;
  }
  shell::Rgba out{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  const auto w = static_cast<uint32_t>(picture->width), h = static_cast<uint32_t>(picture->height);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (uint32_t sy = y * h / kSide; sy < (y + 1) * h / kSide; ++sy) {
        for (uint32_t sx = x * w / kSide; sx < (x + 1) * w / kSide; ++sx) {
          const uint8_t* p = &picture->rgba[(static_cast<size_t>(sy) * w + sx) * 4];
          r += uint64_t{p[0]} * p[3], g += uint64_t{p[1]} * p[3], b += uint64_t{p[2]} * p[3], a += p[3];
          ++n;
        }
      }
      uint8_t* q = &out.pixels[(static_cast<size_t>(y) * kSide + x) * 4];
      if (a > 0) {
        q[0] = static_cast<uint8_t>(r / a), q[1] = static_cast<uint8_t>(g / a), q[2] = static_cast<uint8_t>(b / a);
      }
      q[3] = static_cast<uint8_t>(n > 0 ? a / n : 0);
    }
  }
  return out;
}

}  // namespace desktop
