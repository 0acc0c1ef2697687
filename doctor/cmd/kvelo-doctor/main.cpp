// kvelo-doctor: checks the Windows network, from a console or as the service's child.
#include <cstdio>
#include <string>
#include <vector>

#include "doctor/cmd/kvelo-doctor/console.hpp"
#include "doctor/cmd/kvelo-doctor/run.hpp"
#include "doctor/cmd/kvelo-doctor/svc.hpp"
#include "os/proc/cmdline.hpp"

int main(int argc, char** argv) {
  doctor::prepareStreams();
  auto all = proc::Arguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (args.size() == 1 && args[0] == "--svc") {
    auto line = [](std::FILE* f) {
      return [f](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
      };
    };
    return doctor::ServeSvc(doctor::stdinLines(), line(stdout), line(stderr));
  }
  std::string out, err;
  int code = doctor::mainWith(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
