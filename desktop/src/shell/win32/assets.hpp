// The page packed into the program: its files by path, each Brotli-compressed, unpacked when served.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

struct PackedFile {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

// The table, made from the built page when the program is built.
const std::vector<PackedFile>& PackedFiles();

// A packed file's content; none for a path that is not packed or does not unpack.
std::optional<std::string> PackedAsset(std::string_view path);

}  // namespace win32
