// Reading and writing frames of the control channel.
#include "core/ipc/conn.hpp"

#include <algorithm>

namespace ipc {

base::Error ErrMaxFrame() { return base::Error(std::string(kMaxFrameText), kMaxFrameKind); }

Conn::Conn(base::Stream& stream, size_t bufferSize) : stream_(stream), buffer_(bufferSize) {}

base::Result<std::string> Conn::ReadFrame(const base::Context& ctx) {
  if (pending_) {
    auto err = std::move(*pending_);
    pending_.reset();
    return base::Fail(std::move(err));
  }
  std::string frame;
  bool started = false;
  while (true) {
    if (begin_ == end_) {
      auto n = stream_.Read(ctx, buffer_);
      if (!n) {
        if (!started) return base::Fail(n.error());
        pending_ = n.error();
        return frame;
      }
      begin_ = 0;
      end_ = *n;
    }
    started = true;
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto lf = std::find(first, last, '\n');
    frame.append(first, lf);
    begin_ = static_cast<size_t>((lf == last ? lf : lf + 1) - buffer_.begin());
    if (lf != last) {
      if (!frame.empty() && frame.back() == '\r') frame.pop_back();
      if (frame.size() > kMaxFrame) return base::Fail(ErrMaxFrame());
      return frame;
    }
    // A carriage return at the very end may still be the one before the line feed, so it does not count yet.
    size_t counted = frame.size() - (!frame.empty() && frame.back() == '\r' ? 1 : 0);
    if (counted > kMaxFrame) return base::Fail(ErrMaxFrame());
  }
}

base::Status Conn::WriteFrame(const base::Context& ctx, std::string_view json) {
  if (json.size() > kMaxFrame) return base::Fail(ErrMaxFrame());
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line += '\n';
  {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(turnMu_);
      turnFree_.notify_all();
    });
    std::unique_lock lock(turnMu_);
    turnFree_.wait(lock, [&] { return !writing_ || broken_ || ctx.Ended(); });
    // A write that failed may have sent part of its frame: nothing may follow it on this connection.
    if (broken_) return base::Fail("ipc: кадр перед этим записан не весь", base::errc::kClosed);
    if (writing_) {
      auto ended = ctx.Err();
      return base::Fail(ended ? base::Error("ipc: запись прервана", base::errc::kCanceled) : ended.error());
    }
    writing_ = true;
  }
  auto written = stream_.Write(ctx, line);
  {
    std::lock_guard lock(turnMu_);
    writing_ = false;
    broken_ = !written;
  }
  // Every waiter, when this one broke the connection: each fails at once rather than at its limit.
  if (written) {
    turnFree_.notify_one();
  } else {
    turnFree_.notify_all();
  }
  return written;
}

}  // namespace ipc
