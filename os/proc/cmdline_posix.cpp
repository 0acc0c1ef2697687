// The native program's arguments and environment, already UTF-8.
#include <unistd.h>

#include <cstdlib>

#include "os/proc/cmdline.hpp"

namespace proc {

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

}  // namespace proc
