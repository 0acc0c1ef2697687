// The line form of the writer, the same on both targets.
#include "os/console/console.hpp"

#include <string>

namespace console {

void WriteLine(Stream stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(stream, line);
}

}  // namespace console
