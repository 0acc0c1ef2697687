// In-memory streams for tests: two connected ends, and a listener that hands out the far ends of dialled pairs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/stream.hpp"
#include "base/sync.hpp"

namespace fakes {

// Two connected ends: what one writes, the other reads. Close on either end ends both directions; CloseWrite ends
// one. Reads and writes wake at once when their context ends.
std::pair<base::StreamPtr, base::StreamPtr> StreamPair(const std::string& nameA = "a", const std::string& nameB = "b");

// A listener whose Accept hands out the server ends of pairs made by Dial.
class MemoryListener {
 public:
  MemoryListener();
  // The client's end of a new connection.
  base::StreamPtr Dial();
  // Blocks until a connection is dialled, the context ends or the listener is closed (kClosed).
  base::Result<base::StreamPtr> Accept(const base::Context& ctx);
  void Close();

 private:
  base::Queue<base::StreamPtr> pending_;
  base::Signal closed_;
};

}  // namespace fakes
