// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace labtest {

class Scratch {
 public:
  // The folder's name starts with the prefix, so that a folder left by a crashed test shows whose it was.
  explicit Scratch(std::string_view prefix = "orv-test-");
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace labtest
