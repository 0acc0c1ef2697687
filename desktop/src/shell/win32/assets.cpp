// Unpacking a packed file.
#include "desktop/src/shell/win32/assets.hpp"

#include <brotli/decode.h>

namespace win32 {

// Looks the path up by exact match and unpacks the file afresh on each call, in pieces of up to 64
// KiB.
std::optional<std::string> PackedAsset(std::string_view path) {
  for (const auto& f : PackedFiles()) {
    if (f.path != path) continue;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    const uint8_t* in = f.brotli.data();
    size_t inLeft = f.brotli.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      uint8_t chunk[65536];
      uint8_t* next = chunk;
      size_t outLeft = sizeof(chunk);
      r = BrotliDecoderDecompressStream(state, &inLeft, &in, &outLeft, &next, nullptr);
      // outLeft is the unused part of the chunk, so only the bytes written are added.
      out.append(reinterpret_cast<char*>(chunk), sizeof(chunk) - outLeft);
    }
    BrotliDecoderDestroyInstance(state);
    // The whole input was given at once, so a request for more means the data is cut short; that
    // and corrupt data give none, never a partial file.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace win32
