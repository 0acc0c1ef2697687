// The control channel's framing: one JSON value a line, at most 4 MiB, over any stream.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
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

  // Writes one encoded frame and its line feed in one write; ErrMaxFrame, writing nothing, when it is too long. The
  // context bounds the wait for another task's frame to go out as well as the write itself; a write that fails or
  // ends with its context may have left part of the frame behind, so the caller must then close.
  base::Status WriteFrame(const base::Context& ctx, std::string_view json);
  // Encodes a record (or a json::Value) as compact JSON and writes it as one frame.
  template <typename T>
  base::Status WriteJSON(const base::Context& ctx, const T& value) {
    return WriteFrame(ctx, json::Encode(value));
  }

 private:
  base::Stream& stream_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<base::Error> pending_;
  // One frame is written at a time. The turn is a flag rather than a held mutex, so that a writer whose peer stops
  // reading keeps the others waiting only as long as their own contexts allow.
  std::mutex turnMu_;
  std::condition_variable turnFree_;
  bool writing_ = false;  // under turnMu_
  bool broken_ = false;   // under turnMu_: a write failed, perhaps part-way through its frame
};

}  // namespace ipc
