// A byte stream: what sockets, pipes, TLS and tunnelled connections all are.
//
// Every call takes a Context, and ending it wakes a blocked Read or Write at once with the context's error. Close()
// from any thread wakes them too, with kClosed. Streams are used by one reader and one writer at a time; Close may
// race with both.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte, at most buffer.size(). The end of the stream is an error of kind kEof.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
  // Takes what has arrived already, however the clock stands and without waiting: nothing when no byte waits; the
  // end of the stream is an error of kind kEof. A stream that cannot look without waiting fails with kUnsupported.
  virtual Result<std::optional<size_t>> ReadNow(std::span<char> buffer);
  // Writes all of data or fails.
  virtual Status Write(const Context& ctx, std::string_view data) = 0;
  // Half-close: no more writes; reads go on until the peer closes.
  virtual Status CloseWrite() = 0;
  // Ends the stream at once; pending and later calls fail with kClosed. Safe to call more than once.
  virtual void Close() = 0;

  // Readable descriptions of the two ends ("127.0.0.1:443", a pipe name), for logs and errors.
  virtual std::string LocalName() const = 0;
  virtual std::string RemoteName() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A stream that hands every call on to another and tells its subclass of each read and write that succeeded, with
// the bytes moved.
class WatchedStream : public Stream {
 public:
  explicit WatchedStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) final {
    auto n = inner_->Read(ctx, buffer);
    if (n) Moved(true, *n);
    return n;
  }
  Result<std::optional<size_t>> ReadNow(std::span<char> buffer) final {
    auto n = inner_->ReadNow(buffer);
    if (n && *n) Moved(true, **n);
    return n;
  }
  Status Write(const Context& ctx, std::string_view data) final {
    auto s = inner_->Write(ctx, data);
    if (s) Moved(false, data.size());
    return s;
  }
  Status CloseWrite() final { return inner_->CloseWrite(); }
  void Close() final { inner_->Close(); }
  std::string LocalName() const final { return inner_->LocalName(); }
  std::string RemoteName() const final { return inner_->RemoteName(); }

 protected:
  virtual void Moved(bool read, size_t bytes) = 0;

 private:
  std::shared_ptr<Stream> inner_;
};

// Reads exactly buffer.size() bytes; kEof when the stream ends first (nothing is said about how much was read).
Status ReadFull(const Context& ctx, Stream& stream, std::span<char> buffer);
// Reads until the end of the stream, failing with kTooLarge past `limit` bytes.
Result<std::string> ReadAll(const Context& ctx, Stream& stream, size_t limit);

}  // namespace base
