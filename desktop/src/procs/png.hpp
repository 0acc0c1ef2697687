// PNG pictures: straight RGBA pixels in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace procs {

std::optional<std::vector<uint8_t>> EncodePng(const std::vector<uint8_t>& rgba, int width, int height);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};
std::optional<Picture> DecodePng(std::string_view bytes);

}  // namespace procs
