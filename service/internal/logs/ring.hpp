// A fixed ring of the most recent lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace logs {

class Ring {
 public:
  explicit Ring(size_t capacity);

  void Add(std::string line);
  // The last n lines, oldest first; every line held when n is zero or less or more than the ring holds.
  std::vector<std::string> Tail(long n) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool full_ = false;
};

}  // namespace logs
