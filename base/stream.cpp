// Helpers over any Stream.
#include "base/stream.hpp"

namespace base {

Result<std::optional<size_t>> Stream::ReadNow(std::span<char>) {
  return Fail("поток не читается без ожидания", errc::kUnsupported);
}

Status ReadFull(const Context& ctx, Stream& stream, std::span<char> buffer) {
  size_t done = 0;
  // An empty buffer succeeds without a Read.
  while (done < buffer.size()) {
    auto n = stream.Read(ctx, buffer.subspan(done));
    if (!n) return Fail(n.error());
    done += *n;
  }
  return Ok();
}

Result<std::string> ReadAll(const Context& ctx, Stream& stream, size_t limit) {
  std::string out;
  char chunk[16 * 1024];
  while (true) {
    auto n = stream.Read(ctx, chunk);
    if (!n) {
      // Here the end of the stream is the normal finish, not a failure.
      if (n.error().Is(errc::kEof)) return out;
      return Fail(n.error());
    }
    // Checked before appending, so out never grows past the limit; exactly limit bytes pass. With
    // a limit of 10 and 8 held, 2 more fit and 3 fail.
    if (out.size() + *n > limit) return Fail("данных больше, чем " + std::to_string(limit) + " байт", errc::kTooLarge);
    out.append(chunk, *n);
  }
}

}  // namespace base
