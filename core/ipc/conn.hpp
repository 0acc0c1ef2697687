// The control channel's framing: one JSON value a line, at most 4 MiB, over any stream.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace ipc {

// The longest frame in either direction, the line feed not counted.
inline constexpr size_t kMaxFrame = 0x400000;
// The buffer through which a connection is read.
inline constexpr size_t kReadBuffer = 64 * 1024;

// Both directions refuse a frame over kMaxFrame with this kind; its text is kMaxFrameText.
inline constexpr base::ErrorKind kMaxFrameKind{"max frame"};
inline constexpr std::string_view kMaxFrameText = "ipc: кадр больше MaxFrame";
base::Error ErrMaxFrame();

// A framed connection over a stream that it neither owns nor closes. ReadFrame has one caller, the connection's
// reader; WriteFrame may be called from any number of tasks at once and never interleaves two frames.
class Conn {
 public:
  explicit Conn(base::Stream& stream, size_t bufferSize = kReadBuffer);

  // The next frame without its line end (a carriage return before the line feed is dropped). A line over kMaxFrame
  // gives ErrMaxFrame and the rest of it stays unread, so the caller must close. When the stream ends or fails in the
  // middle of a line, the bytes read so far are the frame and the end or the error comes with the next call.
  base::Result<std::string> ReadFrame(const base::Context& ctx);

  // Writes one encoded frame and its line feed in one write; ErrMaxFrame, writing nothing, when it is too long.
  base::Status WriteFrame(const base::Context& ctx, std::string_view json);

 private:
  base::Stream& stream_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<base::Error> pending_;
  std::mutex writeMu_;
};

}  // namespace ipc
