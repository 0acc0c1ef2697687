// Streaming gzip decoding with zlib. Internal to the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http::wire {

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes `in` whole, appending to `out`; kTooLarge as soon as `out` would pass `limit` bytes, kProtocol for
  // corrupt input.
  base::Status Feed(std::string_view in, std::string& out, size_t limit);
  // Whether the compressed stream has ended.
  bool Done() const { return done_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool done_ = false;
};

}  // namespace http::wire
