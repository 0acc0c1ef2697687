// Tells what the lab's filtering platform holds, for the lab's scripts under Wine. The platform's state lives as long
// as one process has it open, so a script that asks what is left after our programs ended keeps a holder running
// meanwhile, as a machine keeps its filters while programs come and go.
//   wfpcount        prints the number of filters in force, of every session
//   wfpcount hold   opens the platform's state and keeps it until killed
// Exit 0, or 2 when the lab's platform is not the loaded one.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "lab/wine/wfp/wfp.hpp"

int main(int argc, char** argv) {
  if (!labwfp::Available()) {
    std::fprintf(stderr, "wfpcount: the lab's filtering platform is not loaded\n");
    return 2;
  }
  uint32_t count = labwfp::FilterCount();
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  std::printf("%u\n", count);
  return 0;
}
