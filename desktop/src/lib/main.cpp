// OrvantaVPN: the entry, which only gives the user's proxy back, or becomes the running program on its shell.
#include <string>
#include <vector>

#include "desktop/src/lib/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return desktop::AppMain(args);
}
