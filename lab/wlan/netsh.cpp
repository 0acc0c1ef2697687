// The lab's network shell: "wlan show interfaces" prints the bytes of the file named by LAB_NETSH as they are (a
// test may write them in a console code page), or the answer of a machine without wireless interfaces. Any other
// command is refused as the shell refuses one it does not know.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/files/files.hpp"

namespace {

constexpr size_t kStateCap = 1 << 20;
constexpr std::string_view kNoInterfaces = "\r\nThere is 0 interface on the system:\r\n\r\n";

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);
  if (command != "wlan show interfaces") {
    print("The following command was not found: " + command + ".\r\n");
    return 1;
  }
  const char* path = std::getenv("LAB_NETSH");
  if (path == nullptr || *path == '\0') {
    print(kNoInterfaces);
    return 0;
  }
  auto state = files::ReadFile(path, kStateCap);
  print(state ? *state : kNoInterfaces);
  return 0;
}
