// kvelo-doctor: checks the Windows network, from a console or as the service's child.
#include <cstdio>
#include <string>
#include <vector>

#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "os/proc/cmdline.hpp"

int main(int argc, char** argv) {
  auto all = proc::Arguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  std::string out, err;
  int code = doctor::mainWith(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
