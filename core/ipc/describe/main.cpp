// Writes the control channel's description to standard output, for the page's tests to check their records against:
//   ipc-describe > desktop/ui/test/wire.json
#include <cstdio>

#include "core/ipc/wire.hpp"

int main() {
  std::string text = ipc::WireDescription();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
