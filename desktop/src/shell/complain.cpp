// One line at a time on the standard error stream or the standard output.
#include "desktop/src/shell/complain.hpp"

#include <string>

#include "os/console/console.hpp"

namespace shell {

void Complain(std::string_view text) {
  std::string line = "kvelo: ";
  line += text;
  line += '\n';
  console::Write(console::Stream::kErr, line);
}

void Say(std::string_view text) {
  std::string line(text);
  line += '\n';
  console::Write(console::Stream::kOut, line);
}

}  // namespace shell
