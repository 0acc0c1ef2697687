// One line at a time on the standard error stream.
#include "desktop/src/shell/complain.hpp"

#include <cstdio>
#include <string>

namespace shell {

void Complain(std::string_view text) {
  std::string line = "kvelo: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell
